import { useCallback, useEffect, useRef, useState } from 'react';
import { message } from 'antd';
import { useTranslation } from 'react-i18next';
import {
  getNodeExecutions,
  getWorkflowExecutions,
  pauseDebugSession,
  resumeDebugSession,
  stopDebugSession,
  stopWorkflowRun,
  updateDebugBreakpoints,
  type DebugAnswer,
  type NodeStatusEvent,
  type RunOutcome,
} from '../../api/workflows';
import type { RunStatus } from '../../api/runStatus';
import { ws } from '../../api/ws';
import { errorText } from '../../lib/errors';
import { isActive, runEnd, type RunState } from '../../lib/runState';
import { nodeName, type FlowNode } from '../../lib/workflow';
import type { StartedRun } from './WorkflowRunDialog';
import { parseOutput } from '../OutputView';

function payloadOf(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}

// The live run view of one workflow: the engine's node events, the
// debugger's pauses and breakpoints, the queue that names the root run, and
// the controls that act on the run.
export function useFlowRun(workflowId: string, nodes: FlowNode[]) {
  const { t } = useTranslation();
  const [statuses, setStatuses] = useState<Record<string, RunStatus>>({});
  // Why a node's task failed, as its last status said.
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [loops, setLoops] = useState<Record<string, string>>({});
  const [paused, setPaused] = useState<Set<string>>(new Set());
  const [pausedState, setPausedState] = useState<unknown>(null);
  const [breakpoints, setBreakpoints] = useState<Set<string>>(new Set());
  const [runState, setRunState] = useState<RunState>('none');
  const [sessionId, setSessionId] = useState('');
  const [rootRunId, setRootRunId] = useState('');
  const [outcome, setOutcome] = useState<RunOutcome | null>(null);
  const [logKey, setLogKey] = useState(0);
  // When the run shown was read from the run records instead of watched live.
  const [lastRunAt, setLastRunAt] = useState('');
  const stateNow = useRef(runState);
  stateNow.current = runState;
  // Set once a run of this workflow is started or reported live here.
  const watched = useRef(false);
  const nodeIds = useRef<Set<string>>(new Set());
  nodeIds.current = new Set(nodes.map((n) => n.id));
  const finishId = useRef('');
  finishId.current = nodes.find((n) => n.type === 'finish')?.id || '';
  const active = useRef(false);
  active.current = isActive(runState);

  useEffect(() => {
    const ours = (p: { workflowId?: unknown; nodeId?: unknown }) =>
      p.workflowId === workflowId ||
      (!p.workflowId && active.current && (nodeIds.current.has(String(p.nodeId || '')) || p.nodeId === 'finish'));
    const nodeStatus = (p: NodeStatusEvent) => {
      watched.current = true;
      let id = String(p.nodeId || '');
      if (id === 'finish' && !nodeIds.current.has(id)) id = finishId.current || id;
      const status = p.status;
      if (!id || !status) return;
      if (status === 'idle' && p.isBreakpoint) {
        setBreakpoints((b) => new Set(b).add(id));
        return;
      }
      if (status === 'paused') {
        setPaused((s) => new Set(s).add(id));
        setRunState('paused');
        return;
      }
      setPaused((s) => {
        if (!s.has(id)) return s;
        const n = new Set(s);
        n.delete(id);
        return n;
      });
      setStatuses((s) => ({ ...s, [id]: status }));
      const error = runEnd(status) === 'failed' ? String(p.error || '') : '';
      setErrors((e) => (e[id] === error || (!e[id] && !error) ? e : { ...e, [id]: error }));
      const { loopIteration, loopTotal } = p;
      if (typeof loopIteration === 'number' && typeof loopTotal === 'number')
        setLoops((l) => ({ ...l, [id]: `${Math.min(loopIteration, loopTotal)}/${loopTotal}` }));
      if (status === 'running' || status === 'queued') setRunState((r) => (r === 'paused' ? r : 'running'));
    };
    const offs = [
      ws.on(
        'workflow:node_status',
        (v) => {
          const p = payloadOf(v) as NodeStatusEvent;
          if (ours(p)) nodeStatus(p);
        },
        { replay: false },
      ),
      ws.on(
        'workflow:node_run',
        (v) => {
          const p = payloadOf(v);
          if (!ours(p)) return;
          watched.current = true;
          const id = String(p.nodeId || '');
          if (id) setStatuses((s) => (s[id] ? s : { ...s, [id]: 'queued' }));
          setRunState((r) => (r === 'none' || r === 'done' ? 'running' : r));
        },
        { replay: false },
      ),
      ws.on(
        'workflow:debug_event',
        (v) => {
          const ev = payloadOf(v);
          const p = payloadOf(ev.payload);
          if (!nodeIds.current.has(String(p.nodeId || '')) || !active.current) return;
          if (ev.sessionId) setSessionId(String(ev.sessionId));
          if (ev.type === 'workflow:node_status') nodeStatus(p as NodeStatusEvent);
          else if (ev.type === 'BREAKPOINT_HIT') {
            setPaused((s) => new Set(s).add(String(p.nodeId)));
            setPausedState(p.state ?? null);
            setRunState('paused');
          } else if (ev.type === 'RESUMED') setPausedState(null);
        },
        { replay: false },
      ),
      ws.on(
        'workflow:execution_completed',
        (v) => {
          const p = payloadOf(v) as RunOutcome;
          if (p.workflowId !== workflowId) return;
          watched.current = true;
          setRunState('done');
          setPaused(new Set());
          setLastRunAt('');
          setOutcome(p);
          setRootRunId('');
          setLogKey((k) => k + 1);
        },
        { replay: false },
      ),
      ws.on(
        'workflow_queue_update',
        (v) => {
          const running = payloadOf(v).running;
          if (!Array.isArray(running)) return;
          const mine = running.map(payloadOf).find((r) => r.workflow_id === workflowId);
          if (mine?.rootRunId) setRootRunId(String(mine.rootRunId));
        },
        { replay: false },
      ),
      ws.on(
        'mcp:workflow_debug_start',
        (v) => {
          const p = payloadOf(v);
          if (p.workflowId !== workflowId) return;
          watched.current = true;
          setBreakpoints(new Set(Array.isArray(p.breakpoints) ? p.breakpoints.map(String) : []));
          setStatuses({});
          setErrors({});
          setLoops({});
          setOutcome(null);
          setLastRunAt('');
          setRunState('running');
        },
        { replay: false },
      ),
    ];
    return () => offs.forEach((o) => o());
  }, [workflowId]);

  // A reopened editor shows how its last run ended, from the stored run
  // records, until a run is watched live.
  const loaded = nodes.length > 0;
  useEffect(() => {
    if (!loaded) return;
    let gone = false;
    const late = () => gone || watched.current || stateNow.current !== 'none';
    (async () => {
      const last = (await getWorkflowExecutions(workflowId, 1, 1)).executions?.[0];
      const end = last && runEnd(last.Status);
      if (!last || !end || late()) return;
      const ran = (await getNodeExecutions(last.RunID)) || [];
      if (late()) return;
      const seen: Record<string, RunStatus> = {};
      const why: Record<string, string> = {};
      for (const r of ran) {
        // A node still marked running in an ended run was cut off: not shown as running.
        if (!runEnd(r.Status)) continue;
        const id = r.NodeID === 'finish' && !nodeIds.current.has(r.NodeID) ? finishId.current || r.NodeID : r.NodeID;
        seen[id] = r.Status;
        if (runEnd(r.Status) === 'failed' && r.Error) why[id] = r.Error;
        else delete why[id];
      }
      // The finish node has no record of its own: a completed run ended there.
      if (end === 'done' && last.LastNodeID === finishId.current) seen[finishId.current] = 'success';
      const output = last.OutputData ? parseOutput(last.OutputData) : undefined;
      setStatuses(seen);
      setErrors(why);
      setOutcome({
        workflowId,
        status: last.Status,
        ...(last.Error ? { error: last.Error, errorSentences: last.ErrorSentences } : {}),
        ...(output !== undefined ? { output } : {}),
        failedNodes: end === 'done' ? Object.entries(why).map(([nodeId, error]) => ({ nodeId, error })) : [],
      });
      setLastRunAt(last.EndTime || last.StartTime);
      setRunState('done');
    })().catch(() => undefined); // no record to show: the editor starts blank
    return () => {
      gone = true;
    };
  }, [workflowId, loaded]);

  // The state changes before the request: a pause reported while it is on
  // its way must not be overwritten by its answer.
  // `resumed` names the paused node a resume goes on from ('' for all), undefined for other calls.
  const control = async (call: () => Promise<DebugAnswer | null>, next?: RunState, resumed?: string) => {
    const before = runState;
    if (next) setRunState(next);
    if (resumed !== undefined) {
      const id = resumed;
      setPaused((s) => {
        const n = new Set(s);
        if (id) n.delete(id);
        else n.clear();
        return n;
      });
      setPausedState(null);
    }
    try {
      const r = await call();
      if (r && r.success === false) throw new Error(r.error || 'Unknown error');
    } catch (e) {
      if (next) setRunState(before);
      message.error(errorText(e));
    }
  };

  const toggleBreakpoint = useCallback(
    (id: string) => {
      setBreakpoints((b) => {
        const n = new Set(b);
        if (n.has(id)) n.delete(id);
        else n.add(id);
        if (sessionId && active.current)
          updateDebugBreakpoints(sessionId, [...n]).catch((e) => message.error(errorText(e)));
        return n;
      });
    },
    [sessionId],
  );

  const onStarting = () => {
    watched.current = true;
    setLastRunAt('');
    setStatuses({});
    setErrors({});
    setLoops({});
    setPaused(new Set());
    setOutcome(null);
    setSessionId('');
    setRunState('running');
  };
  const onStartFailed = () => {
    setSessionId('');
    setRunState('none');
  };
  const onStarted = (r: StartedRun) => {
    setSessionId(r.sessionId);
    message.success(t('wf.started'));
  };
  const stop = () => {
    if (sessionId) control(() => stopDebugSession(sessionId), 'done');
    else if (rootRunId) control(() => stopWorkflowRun(rootRunId), 'done');
    else setRunState('done');
  };
  const firstPaused = [...paused][0] || '';
  // The nodes whose tasks failed in a run that went on to its end.
  const failedNodes = (Array.isArray(outcome?.failedNodes) ? outcome.failedNodes : []).map((f) => {
    const p = payloadOf(f);
    return {
      nodeId: String(p.nodeId || ''),
      label: nodeName(nodes.find((n) => n.id === p.nodeId)) || String(p.nodeId || ''),
      error: String(p.error || ''),
    };
  });

  return {
    statuses,
    errors,
    loops,
    paused,
    pausedState,
    breakpoints,
    runState,
    running: isActive(runState),
    sessionId,
    outcome,
    failedNodes,
    logKey,
    lastRunAt,
    toggleBreakpoint,
    onStarting,
    onStarted,
    onStartFailed,
    stop,
    pause: () => control(() => pauseDebugSession(sessionId)),
    step: () => control(() => resumeDebugSession(sessionId, 'step', firstPaused), 'running', firstPaused),
    resume: () => control(() => resumeDebugSession(sessionId, 'continue', ''), 'running', ''),
    resumeNode: (nodeId: string) => control(() => resumeDebugSession(sessionId, 'continue', nodeId), undefined, nodeId),
  };
}

export type FlowRun = ReturnType<typeof useFlowRun>;
