import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { useMemo, type MouseEvent } from 'react';
import { openExternalLink } from '../shared';

// GitHub-flavoured Markdown without soft line breaks, sanitised with the default rules. A style
// element would restyle the whole window, not just the view, so it goes as well.
export function markdownHtml(markdown: string): string {
  return DOMPurify.sanitize(marked.parse(markdown, { gfm: true, breaks: false, async: false }), { FORBID_TAGS: ['style'] });
}

// Rendered Markdown whose links never navigate the page: every activated link goes to the
// system's browser through the opener, which takes only outside https addresses. The sanitiser
// keeps image-map areas, MathML links and forms, which navigate as well as anchors do.
export function MarkdownView({ markdown, className, linkSource }: { markdown: string; className?: string; linkSource: string }) {
  const html = useMemo(() => markdownHtml(markdown), [markdown]);
  const onLink = (e: MouseEvent<HTMLDivElement>) => {
    const link = (e.target as Element).closest('a, [href]');
    if (!link || !e.currentTarget.contains(link)) return;
    e.preventDefault();
    if (e.type === 'click' || e.button === 1) {
      const href = link.getAttribute('href');
      if (href) void openExternalLink(href, linkSource);
    }
  };
  // The view's own class contains positioned and layered markup (fixed overlays, z-index) in its box.
  return <div className={className === undefined ? 'markdown-view' : `markdown-view ${className}`} onClick={onLink} onAuxClick={onLink} onSubmit={(e) => e.preventDefault()} dangerouslySetInnerHTML={{ __html: html }} />;
}
