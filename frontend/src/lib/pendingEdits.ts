// Text a field still holds back from its document (typed, not yet handed
// on). Whatever stores or runs the document takes it first, so what is
// stored is what the page shows, however late the field's own timer is.
const pending = new Set<() => void>();

// `flush` hands the field's text on; the answer lets go of it once it has.
export function holdPending(flush: () => void): () => void {
  pending.add(flush);
  return () => {
    pending.delete(flush);
  };
}

export function flushPendingEdits() {
  for (const flush of [...pending]) flush();
}
