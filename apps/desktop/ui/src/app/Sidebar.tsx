import type { TextKey } from '../shared/i18n';
import type { ReactNode } from 'react';
import { Icon, useI18n } from '../shared';
import { NAV_ENTRIES, type NavId, type ScreenId } from './navigation';
import type { RemoteMode } from './useRemoteMode';

// The line at the sidebar's foot tells where recognition runs.
export function privacyLine(mode: RemoteMode): { icon: string; key: TextKey } {
  if (mode.role === 'client') return { icon: 'globe', key: 'nav.privacyClient' };
  if (mode.role === 'server') return { icon: 'server', key: 'nav.privacyServer' };
  return { icon: 'lock', key: 'nav.privacy' };
}

interface SidebarProps {
  screen: ScreenId;
  onSelect: (id: NavId) => void;
  sbClass: string;
  remote: RemoteMode;
  updateBadge: ReactNode;
}

export function Sidebar({ screen, onSelect, sbClass, remote, updateBadge }: SidebarProps) {
  const { t } = useI18n();
  const privacy = privacyLine(remote);
  return (
    <aside className={['sidebar', sbClass].filter(Boolean).join(' ')}>
      <nav className="nav">
        {NAV_ENTRIES.map((entry, i) => {
          if (entry === 'divider') return <div key={`d${i}`} className="nav-divider" role="separator" />;
          const current = entry.id === screen;
          return (
            <button
              key={entry.id}
              type="button"
              className={current ? 'nav-item active' : 'nav-item'}
              aria-current={current ? 'page' : undefined}
              title={t(entry.labelKey)}
              onClick={() => onSelect(entry.id)}
            >
              <Icon name={entry.icon} size={17} stroke={current ? 1.9 : 1.6} />
              <span className="nav-label">{t(entry.labelKey)}</span>
            </button>
          );
        })}
      </nav>
      <div className="sidebar-spacer" />
      {updateBadge}
      <div className="privacy-line">
        <Icon name={privacy.icon} size={14} />
        <span className="nav-label">{t(privacy.key)}</span>
      </div>
    </aside>
  );
}
