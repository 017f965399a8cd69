// velkhub://<path>?<query> opens the UI route "/<path>?<query>".
const SCHEME = 'velkhub://';

// A sign-in link's token reaches the UI only through "auth-token-updated",
// once the cloud has confirmed it; the link itself never signs anyone in.
const SIGN_IN = /^token(\/|\?|#|$)/i;

export function deepLinkToRoute(link: string): string | null {
  if (typeof link !== 'string') return null;
  const at = link.indexOf(SCHEME);
  if (at < 0) return null;
  const rest = link.slice(at + SCHEME.length);
  if (SIGN_IN.test(rest.replace(/^\/+/, ''))) return null;
  return '/' + rest;
}
