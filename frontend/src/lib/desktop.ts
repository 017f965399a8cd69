// The window shell's bridge, present only inside the desktop window.
declare global {
  interface Window {
    velk?: {
      emit: (name: string, payload?: unknown) => void;
      on: (name: string, cb: (payload: unknown) => void) => () => void;
    };
  }
}

export const DESKTOP_EVENTS = [
  'auth-token-updated',
  'clients-updated',
  'mcp-servers-updated',
  'show-plugin-install-guide',
  'step-update',
  'app:deeplink',
  'mcp:task_updated',
  'mcp:debug_start',
  'mcp:debug_resume',
  'mcp:debug_step',
  'mcp:debug_stop',
  'mcp:debug_run_from_node',
  'mcp:insert_task_steps',
  'mcp:update_task_step',
  'mcp:delete_task_steps',
];

export function sendDesktop(name: string, payload?: unknown) {
  window.velk?.emit(name, payload);
}

export function onDesktop(name: string, cb: (payload: unknown) => void): () => void {
  return window.velk ? window.velk.on(name, cb) : () => undefined;
}
