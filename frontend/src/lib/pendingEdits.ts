// Text a field still holds back from its document (typed, not yet handed
// on). Whatever stores or runs the document takes it first, so what is
// stored is what the page shows, however late the field's own timer is.
interface Held {
  // Hands the field's text on; false when it can't go as typed (text that
  // is not JSON where JSON is asked), and the field keeps it.
  flush: () => boolean | void;
  // Where the field is, for the page to show it when its text can't go.
  place: string;
}
const pending = new Set<Held>();

// The answer lets go of the field's text once it has been handed on.
export function holdPending(flush: () => boolean | void, place = ''): () => void {
  const held = { flush, place };
  pending.add(held);
  return () => {
    pending.delete(held);
  };
}

// Hands on every field's text; the places of those that kept theirs, so a
// save can refuse rather than store the document without it.
export function flushPendingEdits(): string[] {
  return [...pending].filter((h) => h.flush() === false).map((h) => h.place);
}
