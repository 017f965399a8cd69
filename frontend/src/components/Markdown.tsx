import { useMemo } from 'react';
import DOMPurify from 'dompurify';
import { marked } from 'marked';

// Text written by agents or served by the cloud: rendered, then sanitised,
// links opened outside the page.
export function renderMarkdown(text: string): string {
  const html = marked.parse(text || '', { async: false }) as string;
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['style', 'form', 'iframe'], FORBID_ATTR: ['style'] });
}

export default function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className="velk-md" dangerouslySetInnerHTML={{ __html: html }} />;
}

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});
