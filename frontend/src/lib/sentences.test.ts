// @vitest-environment node
import { describe, expect, it } from 'vitest';
import i18n from '../i18n';
import de from '../i18n/locales/de.json';
import { readSentences, sayLines, sayText, type Sentence } from './sentences';

const failed = (values: Record<string, string>): Sentence[] => [{ key: 'taskFailed', values }];

describe("the program's sentences in the page's language", () => {
  it.each([
    [
      'named by the names the user gave, the cause apart',
      failed({ node: 'Click buy', task: 'Buy shoes', nodeId: 'B', taskId: 'tB', error: 'no #buy' }),
      [{ said: '“Click buy” (task “Buy shoes”) failed', cause: 'no #buy' }],
    ],
    [
      'by their ids where the user gave no name',
      failed({ node: '', task: '', nodeId: 'B', taskId: 'tB', error: 'no #buy' }),
      [{ said: '“B” (task “tB”) failed', cause: 'no #buy' }],
    ],
    [
      'several, one line each',
      [
        { key: 'nodeFailed', values: { node: 'Loop', nodeId: 'L', error: 'x' } },
        { key: 'extensionGone', values: {} },
      ],
      [{ said: '“Loop” failed', cause: 'x' }, { said: 'The browser extension disconnected and did not come back' }],
    ],
    [
      'with words the page has elsewhere',
      [{ key: 'browserNotConnected', values: { name: 'Fake' } }],
      [{ said: "The browser 'Fake' is not connected." }],
    ],
  ] as [string, Sentence[], unknown][])('%s', (_, sentences, lines) => {
    expect(sayLines(i18n.t, sentences)).toEqual(lines);
  });

  it("leaves to the program's text what it has no words for", () => {
    expect(sayLines(i18n.t, [])).toBeNull();
    expect(
      sayLines(i18n.t, [
        { key: 'extensionGone', values: {} },
        { key: 'newerKey', values: {} },
      ]),
    ).toBeNull();
  });

  it('reads the stored text and the sent list alike, and nothing from anything else', () => {
    const list = [{ key: 'extensionGone', values: { n: 'x', bad: 3 } }];
    expect(readSentences(JSON.stringify(list))).toEqual([{ key: 'extensionGone', values: { n: 'x', bad: '' } }]);
    expect(readSentences(list)).toEqual(readSentences(JSON.stringify(list)));
    for (const junk of ['', '{not json', '{"key":"x"}', 7, null, [{ values: {} }, 'x', { key: '' }]])
      expect(readSentences(junk)).toEqual([]);
  });

  it('says it in German on a German page', () => {
    i18n.addResourceBundle('de', 'translation', de, true, true);
    const lines = sayLines(
      i18n.getFixedT('de'),
      failed({ node: 'Kaufen', task: 'Schuhe', nodeId: 'B', taskId: 'tB', error: 'x' }),
    );
    expect(lines && sayText(lines)).toBe('„Kaufen“ (Aufgabe „Schuhe“) ist fehlgeschlagen: x');
  });
});
