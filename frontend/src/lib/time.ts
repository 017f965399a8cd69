// Times from the program (RFC 3339, up to nine fraction digits) shown in local time.
export function showTime(v: unknown): string {
  if (typeof v !== 'string' || !v) return '';
  const d = new Date(v.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 2) return v.startsWith('0001-') ? '' : v;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
