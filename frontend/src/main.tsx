import React from 'react';
import ReactDOM from 'react-dom/client';
import './i18n';
import { startLanguage } from './i18n';
import App from './App';
import { logFrontend } from './api/http';
import { installLeaveGuard } from './components/LeaveGuard';

window.addEventListener('error', (e) => logFrontend(`${e.message} at ${e.filename}:${e.lineno}`));
window.addEventListener('unhandledrejection', (e) =>
  logFrontend(`unhandled rejection: ${String((e as PromiseRejectionEvent).reason)}`),
);

installLeaveGuard();
startLanguage().finally(() => {
  ReactDOM.createRoot(document.getElementById('root')!).render(
    <React.StrictMode>
      <App />
    </React.StrictMode>,
  );
});
