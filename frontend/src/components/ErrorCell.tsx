// An error in a table cell, whole and wrapped: a cut sentence names neither
// the step or node nor the cause.
export default function ErrorCell({ text, testId }: { text: string; testId?: string }) {
  if (!text) return null;
  return (
    <span className="velk-error-cell" data-testid={testId}>
      {text}
    </span>
  );
}
