import { Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import { readSentences, sayLines, type SaidLine } from '../lib/sentences';

// Said lines, each cause whole on a line of its own under its sentence.
export function SaidLines({ lines }: { lines: SaidLine[] }) {
  return (
    <>
      {lines.map((l, i) => (
        <span key={i} className="velk-said-line">
          {l.said}
          {l.cause && (
            <Typography.Text type="secondary" className="velk-said-cause" data-testid="said-cause">
              {l.cause}
            </Typography.Text>
          )}
        </span>
      ))}
    </>
  );
}

// An error in a table cell, whole and wrapped: a cut sentence names neither
// the step or node nor the cause. The program's sentences, when it sent
// them, are said in the page's language; else its text shows as it came.
export default function ErrorCell({ text, sentences, testId }: { text: string; sentences?: unknown; testId?: string }) {
  const { t } = useTranslation();
  const lines = sayLines(t, readSentences(sentences));
  if (!lines && !text) return null;
  return (
    <span className="velk-error-cell" data-testid={testId}>
      {lines ? <SaidLines lines={lines} /> : text}
    </span>
  );
}
