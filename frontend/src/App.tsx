import { Suspense, lazy, useEffect, useState, type ReactNode } from 'react';
import { HashRouter, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { App as AntApp, Badge, Button, ConfigProvider, Dropdown, Layout, Menu, Select, Spin, Tooltip } from 'antd';
import {
  AppstoreOutlined,
  ApartmentOutlined,
  ExperimentOutlined,
  FileTextOutlined,
  ShopOutlined,
  CodeOutlined,
  FolderOpenOutlined,
  HomeOutlined,
  LogoutOutlined,
  QuestionCircleOutlined,
  SettingOutlined,
  UserOutlined,
} from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { AuthProvider, sendFrontendReadyOnce, useAuth } from './services/auth';
import { PageBoundary } from './components/PageBoundary';
import { LANGUAGES, changeLanguage } from './i18n';
import { antdLocale } from './i18n/antd';
import { ws } from './api/ws';
import { deepLinkToRoute } from './lib/deeplink';
import { DESKTOP_EVENTS, onDesktop } from './lib/desktop';
import { pruneDismissed, startNoticePolling } from './services/notices';
import { STEP_EDIT_TOPICS, applyAgentEdit } from './services/agentEdits';
import ApprovalDialog from './components/ApprovalDialog';
import InstallPrompt from './components/InstallPrompt';
import { CloudAuthWatch, CloudPageBanner, signInRoute } from './components/CloudSignIn';
import { ProgramLostBanner, ProgramNotRunning } from './components/ProgramState';
import { RequirementsLabel, WorkflowEventRoutes } from './components/WorkflowEventRoutes';
import UniversalChat from './components/ai/UniversalChat';
import RouteBoundary from './components/RouteBoundary';
import { hasUnsavedEdits } from './components/LeaveGuard';
import { getTask } from './api/tasks';
import { getConfigWarnings, getHeldPorts, getRunEndReserve } from './api/system';
import { TaskEditorPage } from './pages/taskEditorPage';

const Login = lazy(() => import('./pages/Login'));
const Register = lazy(() => import('./pages/Register'));
const ForgotPassword = lazy(() => import('./pages/ForgotPassword'));
const TokenLogin = lazy(() => import('./pages/TokenLogin'));
const Home = lazy(() => import('./pages/Home'));
const Tasks = lazy(() => import('./pages/Tasks'));
const Work = lazy(() => import('./pages/Work'));
const Help = lazy(() => import('./pages/Help'));
const Settings = lazy(() => import('./pages/Settings'));
const TestTerminal = lazy(() => import('./pages/TestTerminal'));
const Flows = lazy(() => import('./pages/Flows'));
const FlowEditor = lazy(() => import('./pages/FlowEditor'));
const Market = lazy(() => import('./pages/Market'));
const MarketItem = lazy(() => import('./pages/MarketItem'));
const Requirements = lazy(() => import('./pages/Requirements'));
const MarketTest = lazy(() => import('./pages/MarketTest'));

const TASK_TOPICS = [
  'mcp:task_updated',
  'mcp:debug_start',
  'mcp:debug_resume',
  'mcp:debug_step',
  'mcp:debug_stop',
  'mcp:debug_run_from_node',
];

function taskIdOf(payload: unknown): string {
  const p = (payload || {}) as Record<string, unknown>;
  const d = (p.data || {}) as Record<string, unknown>;
  return String(p.taskId || p.task_id || d.taskId || '');
}

// Bus topics that move the user to where the work happens.
function EventRoutes() {
  const navigate = useNavigate();
  const { t } = useTranslation();
  const { notification } = AntApp.useApp();
  useEffect(() => {
    // An agent working on another task never pulls the user away from
    // unsaved changes: they are told, and go when they choose.
    const openTask = (id: string) => {
      const route = `/task/${encodeURIComponent(id)}`;
      if (!id || window.location.hash.replace(/^#/, '').split('?')[0] === route) return;
      if (!hasUnsavedEdits()) {
        navigate(route);
        return;
      }
      const key = `agent-task-${id}`;
      const show = (name: string) =>
        notification.info({
          key,
          message: t('msg.agentChangedTask', { name }),
          description: t('msg.agentChangedTaskHint'),
          btn: (
            <Button
              size="small"
              type="primary"
              data-testid="agent-task-open"
              onClick={() => {
                notification.destroy(key);
                navigate(route);
              }}
            >
              {t('msg.openTask')}
            </Button>
          ),
          duration: 0,
        });
      getTask(id).then(
        (task) => show(task.title || id),
        () => show(id),
      );
    };
    const offs: (() => void)[] = [];
    // Desktop copies join the WebSocket's stream; handlers are idempotent.
    for (const name of DESKTOP_EVENTS) {
      if (name === 'auth-token-updated') continue;
      offs.push(
        onDesktop(name, (v) => {
          let value = v;
          if (name === 'step-update' && typeof v === 'string') {
            try {
              value = JSON.parse(v);
            } catch {
              return;
            }
          }
          ws.emit(name, value);
        }),
      );
    }
    offs.push(
      ws.on(
        'app:deeplink',
        (v) => {
          const route = deepLinkToRoute(String(v || ''));
          if (route) navigate(route);
        },
        { replay: false },
      ),
    );
    for (const topic of TASK_TOPICS) {
      offs.push(
        ws.on(
          topic,
          (v) => {
            const id = taskIdOf(v);
            // Another editor's save is news for this task's editor, not a reason to go there.
            if ((v as { origin?: string } | null)?.origin !== 'editor') openTask(id);
            window.dispatchEvent(new CustomEvent('velk:task-changed', { detail: id }));
          },
          { replay: false },
        ),
      );
    }
    for (const topic of STEP_EDIT_TOPICS) {
      offs.push(
        ws.on(
          topic,
          (v) => {
            applyAgentEdit(topic, v).then((id) => id && openTask(id));
          },
          { replay: false },
        ),
      );
    }
    return () => offs.forEach((o) => o());
  }, [navigate, notification, t]);
  return null;
}

// Each setting the program ran without, each port whose [::1] side
// another account held at start, and the room for run ends it could not set
// aside, is told once per page load, and stays until closed: the user
// should fix the file, free the port or free disk space.
function ConfigWarnings() {
  const { t } = useTranslation();
  const { notification } = AntApp.useApp();
  useEffect(() => {
    let live = true;
    getConfigWarnings()
      .then((list) => {
        if (!live || !Array.isArray(list)) return;
        for (const w of list)
          notification.warning({
            key: `config-${w.field}`,
            message: 'config.json',
            description: t('common.configIgnored', { file: 'config.json', field: w.field, reason: w.reason }),
            duration: 0,
          });
      })
      .catch(() => undefined);
    // Another account on a port's [::1] side gets what names localhost.
    getHeldPorts()
      .then((list) => {
        if (!live || !Array.isArray(list)) return;
        for (const h of list)
          notification.warning({
            key: `port-${h.port}`,
            message: `[::1]:${h.port}`,
            description: t('common.portHeld', {
              account: h.account.startsWith('uid ') ? h.account : `${h.account}, uid ${h.uid}`,
              port: h.port,
            }),
            duration: 0,
          });
      })
      .catch(() => undefined);
    // Without it, runs that end while the disk is full may read as interrupted after a restart.
    getRunEndReserve()
      .then((r) => {
        if (!live || !r || r.reserved !== false) return;
        notification.warning({
          key: 'run-end-reserve',
          message: t('common.runEndReserveTitle'),
          description: t('common.runEndReserve', { reason: r.reason }),
          duration: 0,
        });
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [notification, t]);
  return null;
}

function Shell({ children }: { children: ReactNode }) {
  const { t, i18n } = useTranslation();
  const { account, signOut } = useAuth();
  const navigate = useNavigate();
  const loc = useLocation();
  const [online, setOnline] = useState(ws.isOpen());
  useEffect(() => ws.onStatus(setOnline), []);
  const [languageOpen, setLanguageOpen] = useState(false);
  useEffect(() => {
    sendFrontendReadyOnce();
    pruneDismissed();
    return startNoticePolling();
  }, []);
  const first = '/' + (loc.pathname.split('/')[1] || '');
  const selected =
    first === '/task' ? '/tasks' : first === '/flow' ? '/flows' : first === '/test-terminal' ? '/test-terminal' : first;
  const items = [
    { key: '/', icon: <HomeOutlined />, label: t('nav.home') },
    { key: '/tasks', icon: <AppstoreOutlined />, label: t('nav.tasks') },
    { key: '/flows', icon: <ApartmentOutlined />, label: t('nav2.flows') },
    { key: '/market', icon: <ShopOutlined />, label: t('nav2.market') },
    { key: '/requirements', icon: <FileTextOutlined />, label: <RequirementsLabel /> },
    { key: '/market-test', icon: <ExperimentOutlined />, label: t('nav2.marketTest') },
    { key: '/work', icon: <FolderOpenOutlined />, label: t('nav.work') },
    { key: '/test-terminal', icon: <CodeOutlined />, label: t('nav.terminal') },
    { key: '/settings', icon: <SettingOutlined />, label: t('nav.settings') },
    { key: '/help', icon: <QuestionCircleOutlined />, label: t('nav.help') },
  ];
  return (
    <Layout style={{ height: '100vh' }}>
      <ConfigWarnings />
      <Layout.Sider
        width={180}
        theme="light"
        breakpoint="md"
        collapsedWidth={56}
        style={{ borderInlineEnd: '1px solid #e8e8e8' }}
      >
        <div className="velk-topbar" data-velk-drag style={{ borderBottom: '1px solid #e8e8e8' }}>
          <span className="velk-title">
            <img src="./icon.png" alt="" width={22} height={22} />
            <span className="velk-brand">VELK Agent</span>
          </span>
        </div>
        <Menu
          className="velk-nav"
          mode="inline"
          selectedKeys={[selected]}
          items={items}
          onClick={(e) => navigate(e.key)}
          style={{ borderInlineEnd: 0 }}
        />
      </Layout.Sider>
      <Layout>
        <div className="velk-topbar" data-velk-drag>
          <span className="velk-spacer" />
          <UniversalChat />
          <Tooltip title={online ? t('common.connected') : t('common.disconnected')}>
            <Badge status={online ? 'success' : 'error'} text={online ? t('common.online') : t('common.offline')} />
          </Tooltip>
          <Select
            size="small"
            value={i18n.language}
            style={{ width: 150 }}
            open={languageOpen}
            onOpenChange={setLanguageOpen}
            onChange={(code: string) => {
              // Closed before the texts reload, which re-renders the whole bar.
              setLanguageOpen(false);
              changeLanguage(code);
            }}
            options={LANGUAGES.map((l) => ({ value: l.code, label: l.name }))}
            aria-label={t('common.language')}
            data-testid="language"
          />
          <Dropdown
            menu={{
              items: [
                ...(account?.local ? [{ key: 'cloud', icon: <UserOutlined />, label: t('cloud.signIn') }] : []),
                { key: 'out', icon: <LogoutOutlined />, label: t('auth.signOut') },
              ],
              onClick: ({ key }) => {
                if (key === 'cloud') return navigate(signInRoute(loc.pathname + loc.search));
                // Out of the cloud the page stays, signed in locally.
                const local = account?.local;
                void signOut();
                if (local) navigate('/login');
              },
            }}
          >
            <span style={{ cursor: 'pointer', whiteSpace: 'nowrap' }} data-testid="account">
              <UserOutlined /> {account?.local ? t('auth.local') : account?.email}
            </span>
          </Dropdown>
        </div>
        <div className="velk-page">
          <ProgramLostBanner />
          <CloudPageBanner />
          <RouteBoundary>{children}</RouteBoundary>
        </div>
        <ApprovalDialog />
        <InstallPrompt />
      </Layout>
    </Layout>
  );
}

function Guarded({ children }: { children: ReactNode }) {
  const { signedIn, expired, program, proven } = useAuth();
  const loc = useLocation();
  if (!signedIn) return <Navigate to={signInRoute(loc.pathname + loc.search, expired)} replace />;
  // Nothing of the page's goes out before the program has proven itself.
  if (!proven) return <ProgramNotRunning checking={program === 'unknown'} />;
  return (
    <Shell>
      <PageBoundary>{children}</PageBoundary>
    </Shell>
  );
}

const fallback = (
  <div style={{ padding: 48, textAlign: 'center' }}>
    <Spin />
  </div>
);

export default function App() {
  const { i18n } = useTranslation();
  return (
    <ConfigProvider
      locale={antdLocale(i18n.language)}
      direction={i18n.language === 'ar' ? 'rtl' : 'ltr'}
      theme={{ token: { borderRadius: 6 } }}
    >
      <AntApp>
        <AuthProvider>
          <HashRouter>
            <EventRoutes />
            <WorkflowEventRoutes />
            <CloudAuthWatch />
            <Suspense fallback={fallback}>
              <Routes>
                <Route
                  path="/login"
                  element={
                    <RouteBoundary>
                      <Login />
                    </RouteBoundary>
                  }
                />
                <Route
                  path="/register"
                  element={
                    <RouteBoundary>
                      <Register />
                    </RouteBoundary>
                  }
                />
                <Route
                  path="/forgot-password"
                  element={
                    <RouteBoundary>
                      <ForgotPassword />
                    </RouteBoundary>
                  }
                />
                <Route
                  path="/token/:token"
                  element={
                    <RouteBoundary>
                      <TokenLogin />
                    </RouteBoundary>
                  }
                />
                <Route
                  path="/"
                  element={
                    <Guarded>
                      <Home />
                    </Guarded>
                  }
                />
                <Route
                  path="/tasks"
                  element={
                    <Guarded>
                      <Tasks />
                    </Guarded>
                  }
                />
                <Route
                  path="/task/:taskId"
                  element={
                    <Guarded>
                      <TaskEditorPage />
                    </Guarded>
                  }
                />
                <Route
                  path="/work"
                  element={
                    <Guarded>
                      <Work />
                    </Guarded>
                  }
                />
                <Route
                  path="/work/:id"
                  element={
                    <Guarded>
                      <Work />
                    </Guarded>
                  }
                />
                <Route
                  path="/help"
                  element={
                    <Guarded>
                      <Help />
                    </Guarded>
                  }
                />
                <Route
                  path="/settings"
                  element={
                    <Guarded>
                      <Settings />
                    </Guarded>
                  }
                />
                <Route
                  path="/test-terminal"
                  element={
                    <Guarded>
                      <TestTerminal />
                    </Guarded>
                  }
                />
                <Route
                  path="/flows"
                  element={
                    <Guarded>
                      <Flows />
                    </Guarded>
                  }
                />
                <Route
                  path="/flow/:workflowId?"
                  element={
                    <Guarded>
                      <FlowEditor />
                    </Guarded>
                  }
                />
                <Route
                  path="/market"
                  element={
                    <Guarded>
                      <Market />
                    </Guarded>
                  }
                />
                <Route
                  path="/market/t/:taskId/:shareKey?"
                  element={
                    <Guarded>
                      <MarketItem kind="task" />
                    </Guarded>
                  }
                />
                <Route
                  path="/market/w/:workflowId/:shareKey?"
                  element={
                    <Guarded>
                      <MarketItem kind="workflow" />
                    </Guarded>
                  }
                />
                <Route
                  path="/requirements"
                  element={
                    <Guarded>
                      <Requirements />
                    </Guarded>
                  }
                />
                <Route
                  path="/requirements/:id"
                  element={
                    <Guarded>
                      <Requirements />
                    </Guarded>
                  }
                />
                <Route
                  path="/market-test"
                  element={
                    <Guarded>
                      <MarketTest />
                    </Guarded>
                  }
                />
                <Route path="*" element={<Navigate to="/" replace />} />
              </Routes>
            </Suspense>
          </HashRouter>
        </AuthProvider>
      </AntApp>
    </ConfigProvider>
  );
}
