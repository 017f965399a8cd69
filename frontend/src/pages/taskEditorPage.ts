import { lazyPage } from '../lib/lazyPage';

// The task list loads the editor ahead of the click that opens it.
export const TaskEditorPage = lazyPage(() => import('./TaskEditor'));
