// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { showMillis, showSavedTime, showTime } from './time';

describe('times kept in the browser', () => {
  it('shows an ISO time like the program times', () => {
    const iso = '2026-12-15T20:30:00.000Z';
    expect(showSavedTime(iso)).toBe(showTime(iso));
    expect(showSavedTime(iso)).toMatch(/^2026-12-1[456] \d\d:\d0:00$/);
  });

  // Entries written before times were kept as ISO text hold the browser's
  // locale text; reading some of them back as dates moves the day or year.
  it.each([
    '1.1.2026, 09:05:07',
    '05/12/2026, 09:05:07',
    '12/15/2026, 8:30:00 PM',
    '2026/12/15 20:30:00',
    '2026. 12. 15. 오후 8:30:00',
    '15.12.2026 г., 20:30:00',
  ])('keeps the old text %s as it was written', (old) => expect(showSavedTime(old)).toBe(old));

  it('shows nothing for a missing time', () => {
    expect(showSavedTime(undefined)).toBe('');
    expect(showSavedTime('')).toBe('');
  });
});

describe('a time in milliseconds', () => {
  it('reads as the program times, and as nothing past what a date holds', () => {
    expect(showMillis(Date.parse('2026-12-15T20:30:00.000Z'))).toBe(showTime('2026-12-15T20:30:00.000Z'));
    expect(showMillis(1e20 * 1000)).toBe('');
  });
});
