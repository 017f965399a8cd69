import { Component, Suspense, type ErrorInfo, type ReactNode } from 'react';
import { Button, Result, Spin } from 'antd';
import { ReloadOutlined } from '@ant-design/icons';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router-dom';
import { logFrontend } from '../api/http';

interface Props {
  // The route shown; a new one clears a caught error.
  route: string;
  children: ReactNode;
}
interface State {
  error: Error | null;
  route: string;
}

// Keeps a page's render error (odd cloud data, a page chunk that failed to
// load) inside that page: the menu and the other pages stay usable.
class Boundary extends Component<Props, State> {
  state: State = { error: null, route: this.props.route };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.route !== state.route ? { route: props.route, error: null } : null;
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    const where = (info.componentStack || '').trim().split('\n').slice(0, 6).join(' | ');
    logFrontend(`page ${this.props.route} failed to render: ${error?.message || String(error)} ${where}`);
  }

  render() {
    return this.state.error ? <PageFault error={this.state.error} /> : this.props.children;
  }
}

function PageFault({ error }: { error: Error }) {
  const { t } = useTranslation();
  return (
    <div data-testid="page-error">
      <Result
        status="warning"
        title={t('pageError.title')}
        subTitle={t('pageError.body')}
        extra={
          <Button
            type="primary"
            icon={<ReloadOutlined />}
            onClick={() => window.location.reload()}
            data-testid="page-reload"
          >
            {t('pageError.reload')}
          </Button>
        }
      >
        <pre className="velk-mono" style={{ whiteSpace: 'pre-wrap', margin: 0, fontSize: 12 }}>
          {String(error?.message || error)}
        </pre>
      </Result>
    </div>
  );
}

const spinner = (
  <div style={{ padding: 48, textAlign: 'center' }}>
    <Spin />
  </div>
);

// Wraps one route's page.
export default function RouteBoundary({ children }: { children: ReactNode }) {
  const route = useLocation().pathname;
  return (
    <Boundary route={route}>
      <Suspense fallback={spinner}>{children}</Suspense>
    </Boundary>
  );
}
