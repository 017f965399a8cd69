// velkhub://<path>?<query> opens the UI route "/<path>?<query>".
const SCHEME = 'velkhub://';

// A sign-in link's token reaches the UI only through "auth-token-updated",
// once the cloud has confirmed it; the link itself never signs anyone in,
// and no link opens the sign-in page, however it is spelled.
const SIGN_IN = /^token(\/|\?|#|$)/i;

// Escapes decoded until nothing changes, as the router would read the
// route at any depth; null when an escape is broken.
function decoded(text: string): string | null {
  let out = text;
  for (let i = 0; i < 8; i++) {
    let next: string;
    try {
      next = decodeURIComponent(out);
    } catch {
      return null;
    }
    if (next === out) return out;
    out = next;
  }
  return null;
}

export function deepLinkToRoute(link: string): string | null {
  if (typeof link !== 'string') return null;
  const at = link.toLowerCase().indexOf(SCHEME);
  if (at < 0) return null;
  const rest = link.slice(at + SCHEME.length);
  const path = decoded(rest.split(/[?#]/, 1)[0]);
  if (path === null || SIGN_IN.test(path.replace(/^[/\\\s]+/, ''))) return null;
  return '/' + rest;
}
