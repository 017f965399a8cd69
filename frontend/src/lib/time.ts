// Times from the program (RFC 3339, up to nine fraction digits) shown in local time.
export function showTime(v: unknown): string {
  if (typeof v !== 'string' || !v) return '';
  const d = new Date(v.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 2) return v.startsWith('0001-') ? '' : v;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// A time this UI kept in the browser: ISO text is shown like the program's
// times. Older entries hold the browser's locale text of the day; reading
// that back can swap day and month, so it is shown as it was written.
export function showSavedTime(v: unknown): string {
  if (typeof v !== 'string') return '';
  return /^\d{4}-\d{2}-\d{2}T/.test(v) ? showTime(v) : v;
}

// A time in milliseconds since 1970 (a token's expiry); nothing for one no
// date can hold, which a token may claim.
export function showMillis(ms: number): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? '' : showTime(d.toISOString());
}
