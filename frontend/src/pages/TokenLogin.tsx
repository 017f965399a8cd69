import { useEffect } from 'react';
import { Spin } from 'antd';
import { useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { useAuth } from '../services/auth';
import { safeRoute } from '../lib/errors';

export default function TokenLogin() {
  const { token } = useParams();
  const [params] = useSearchParams();
  const { signIn } = useAuth();
  const navigate = useNavigate();
  useEffect(() => {
    if (token) signIn(token);
    navigate(token ? safeRoute(params.get('r')) : '/login', { replace: true });
  }, [token, params, signIn, navigate]);
  return (
    <div style={{ padding: 48, textAlign: 'center' }}>
      <Spin />
    </div>
  );
}
