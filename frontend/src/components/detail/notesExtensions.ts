// What the personal-note editor can hold and do. The Markdown module writes exactly these nodes
// and marks; a test runs its round trip through an editor built from this list.
import type { Extensions } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import Placeholder from '@tiptap/extension-placeholder';
import Typography from '@tiptap/extension-typography';

/** A new undo step after this pause in typing. */
export const undoStepDelayMs = 500;

/** Undo steps kept. */
export const undoDepth = 100;

const bareIpv4 = /^\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?(?:[/?#].*)?$/;

/** Typed text becomes a link when it has a scheme, or a dotted host name that is not an IPv4 address. */
export function shouldAutoLink(text: string): boolean {
  if (/^[a-z][a-z0-9+.-]*:/i.test(text)) return true;
  return !bareIpv4.test(text);
}

export function notesExtensions(placeholder = ''): Extensions {
  return [
    StarterKit.configure({
      // Levels 2 and 3 can be made here; a heading of another level that comes in Markdown keeps
      // its level in the document and is shown like a level-2 heading.
      heading: { levels: [2, 3] },
      undoRedo: { depth: undoDepth, newGroupDelay: undoStepDelayMs },
      link: {
        openOnClick: true,
        autolink: true,
        linkOnPaste: true,
        defaultProtocol: 'http',
        shouldAutoLink,
        HTMLAttributes: { target: '_blank', rel: 'noopener noreferrer nofollow' },
      },
    }),
    TaskList,
    TaskItem.configure({ nested: true }),
    Typography,
    Placeholder.configure({ placeholder, showOnlyWhenEditable: true, showOnlyCurrent: false, includeChildren: false }),
  ];
}
