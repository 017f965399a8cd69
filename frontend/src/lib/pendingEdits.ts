import { createContext } from 'react';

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

// Where a step's field is: the step's id and the field's key.
export interface DraftPlace {
  step: string;
  field: string;
}

// Text a step's JSON field held when its form left the screen, not JSON yet
// and so not in the document: the editor keeps it by step and field until
// the field is shown again and takes it back.
export function keptDrafts() {
  const kept = new Map<string, { at: DraftPlace; text: string }>();
  const key = (at: DraftPlace) => `${at.step}\n${at.field}`;
  // The field a refused save turned to: it takes the focus as it appears.
  let showing = '';
  return {
    peek: (at: DraftPlace) => kept.get(key(at))?.text,
    keep: (at: DraftPlace, text: string) => void kept.set(key(at), { at, text }),
    // The field holds its text again; true when a save asked to show it.
    take: (at: DraftPlace) => {
      kept.delete(key(at));
      const show = showing === key(at);
      if (show) showing = '';
      return show;
    },
    places: () => [...kept.values()].map((d) => d.at),
    show: (at: DraftPlace) => {
      showing = key(at);
    },
    clear: () => {
      kept.clear();
      showing = '';
    },
  };
}
export type Drafts = ReturnType<typeof keptDrafts>;

// The drafts of the editor on screen; none where fields leave with their text.
export const DraftsContext = createContext<Drafts | null>(null);
