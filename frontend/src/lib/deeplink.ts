// velkhub://<path>?<query> opens the UI route "/<path>?<query>".
const SCHEME = 'velkhub://';

export function deepLinkToRoute(link: string): string | null {
  if (typeof link !== 'string') return null;
  const at = link.indexOf(SCHEME);
  if (at < 0) return null;
  return '/' + link.slice(at + SCHEME.length);
}
