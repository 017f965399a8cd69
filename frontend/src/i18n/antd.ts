import type { Locale } from 'antd/es/locale';
import ar from 'antd/locale/ar_EG';
import de from 'antd/locale/de_DE';
import en from 'antd/locale/en_US';
import es from 'antd/locale/es_ES';
import fr from 'antd/locale/fr_FR';
import hi from 'antd/locale/hi_IN';
import id from 'antd/locale/id_ID';
import it from 'antd/locale/it_IT';
import ja from 'antd/locale/ja_JP';
import ko from 'antd/locale/ko_KR';
import nl from 'antd/locale/nl_NL';
import pl from 'antd/locale/pl_PL';
import pt from 'antd/locale/pt_BR';
import ru from 'antd/locale/ru_RU';
import th from 'antd/locale/th_TH';
import tr from 'antd/locale/tr_TR';
import vi from 'antd/locale/vi_VN';
import zh from 'antd/locale/zh_CN';

const table: Record<string, Locale> = { ar, de, en, es, fr, hi, id, it, ja, ko, nl, pl, pt, ru, th, tr, vi, zh };

export function antdLocale(code: string): Locale {
  return table[code] || en;
}
