// The program's installers: what each item is called, which can be
// installed from here, and the progress reports folded into one state.
export interface InstallItem {
  name: string; // the installer's name on the check routes
  label: string;
  installable: boolean; // the install route takes it; others are only checked
}

export const INSTALL_ITEMS: InstallItem[] = [
  { name: 'claude', label: 'Claude Code', installable: true },
  { name: 'gemini', label: 'Gemini CLI', installable: true },
  { name: 'qwen', label: 'Qwen Code', installable: true },
  { name: 'codex', label: 'Codex CLI', installable: false },
  { name: 'opencode', label: 'OpenCode', installable: false },
  { name: 'node', label: 'Node.js', installable: true },
  { name: 'ffmpeg', label: 'ffmpeg', installable: true },
];

export interface Progress {
  provider: string;
  stage: string;
  message: string;
  percent: number;
  isCompleted: boolean;
  isError: boolean;
  output?: string; // the installer's last line of output
}

export interface InstallState {
  percent: number;
  message: string;
  error: boolean;
  phaseDone: boolean; // the last phase (a dependency, then the item) reported completion
  stage: string; // the installer's stage name of the last report
  output: string; // the installer's last line of output so far
}

export const IDLE: InstallState = { percent: 0, message: '', error: false, phaseDone: false, stage: '', output: '' };

// How long an installer may say nothing before the page says it is waiting on it.
export const QUIET_MS = 5000;

// Reports may arrive out of order: within a phase the bar never moves back;
// a phase that completed (a dependency first) lets the next start low. An
// error holds the bar where it was.
export function foldProgress(prev: InstallState, p: Progress): InstallState {
  const percent = Number.isFinite(p.percent) ? Math.max(0, Math.min(100, p.percent)) : 0;
  let next = prev.phaseDone ? percent : Math.max(prev.percent, percent);
  if (p.isError) next = prev.percent;
  return {
    percent: next,
    message: p.message || prev.message,
    error: prev.error || !!p.isError,
    phaseDone: !!p.isCompleted,
    stage: p.stage || prev.stage,
    output: p.output || prev.output,
  };
}

export interface InputRequest {
  requestId: string;
  prompt: string;
  isSecret: boolean;
  provider: string;
}
