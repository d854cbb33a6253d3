import { Icon, useI18n } from '../shared';
import { NAV_ENTRIES, type NavId, type ScreenId } from './navigation';

export function Sidebar({ screen, onSelect }: { screen: ScreenId; onSelect: (id: NavId) => void }) {
  const { t } = useI18n();
  return (
    <aside className="sidebar sb-pill">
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
              onClick={() => onSelect(entry.id)}
            >
              <Icon name={entry.icon} size={17} stroke={current ? 1.9 : 1.6} />
              <span className="nav-label">{t(entry.labelKey)}</span>
            </button>
          );
        })}
      </nav>
      <div className="sidebar-spacer" />
      <div className="privacy-line">
        <Icon name="lock" size={14} />
        <span>{t('nav.privacy')}</span>
      </div>
    </aside>
  );
}
