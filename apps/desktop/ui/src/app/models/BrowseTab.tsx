import { catalogGap, ModelFromDisk } from './fromDisk/ModelFromDisk';
import { useLayoutEffect, useRef, useState } from 'react';
import { Icon, SelectMenu, useI18n } from '../../shared';
import { ALL, cardHeight, isStreamingFamily, masonryColumns, matchesSearch, orderFamilies, passesFilter, placeCards } from './browse';
import { familyName, isNewRelease, type ModelFamily } from './families';
import { isAsr, sizeLabel } from './modelList';
import type { TransferState } from './transferStore';

interface BrowseTabProps {
  families: readonly ModelFamily[];
  languages: readonly string[];
  filter: string;
  onFilter: (filter: string) => void;
  search: string;
  onSearch: (text: string) => void;
  languageLabel: (code: string) => string;
  transfers: TransferState;
  onOpen: (family: ModelFamily) => void;
  catalog: { error: string | null; retrying: boolean; onRetry: () => void };
}

const HIGH_MEMORY_BYTES = 3 * 1024 ** 3;

// The grid's width, followed as the window resizes.
function useWidth() {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);
  return [ref, width] as const;
}

function FamilyCard({ family, filter, languageLabel, transfers, onOpen }: { family: ModelFamily } & Pick<BrowseTabProps, 'filter' | 'languageLabel' | 'transfers' | 'onOpen'>) {
  const { t, locale } = useI18n();
  const flagship = family.flagship;
  const desc = family.id === 'whisper' ? t('models.family.tagline.whisper') : locale === 'zh-CN' && flagship.descZh ? flagship.descZh : flagship.desc;
  const languageTag =
    filter !== ALL
      ? languageLabel(filter)
      : family.languages.length > 1
        ? t('models.family.langsCount').replace('{count}', String(family.languages.length))
        : family.languages.length === 1
          ? languageLabel(family.languages[0]!)
          : '';
  const sizes = family.maxSizeBytes > 0 ? (family.minSizeBytes === family.maxSizeBytes ? sizeLabel(family.minSizeBytes) : `${sizeLabel(family.minSizeBytes)} – ${sizeLabel(family.maxSizeBytes)}`) : '';
  const tags = [
    languageTag,
    sizes,
    family.checkpoints.length > 1 ? t('models.family.sizeCount').replace('{count}', String(family.checkpoints.length)) : '',
    isStreamingFamily(family) ? t('models.tag.streaming') : '',
    family.members.some((m) => isAsr(m) && m.speakerSource === 'native') ? t('models.tag.nativeDiarization') : '',
    flagship.emitsPunctuation === false ? t('models.tag.noPunctuation') : '',
  ].filter((s) => s !== '');
  const downloading = family.members.some((m) => m.variants.some((v) => transfers.transfers.has(v.pull)));
  const footer =
    family.installedCount > 0 ? t('models.family.installedCount').replace('{count}', String(family.installedCount)) : downloading ? t('models.preparing') : t('models.family.view');
  return (
    <button type="button" className="family-card" data-family={family.id} onClick={() => onOpen(family)}>
      <span className="family-card-name">
        {familyName(family)}
        {family.recommended ? <span className="models-badge accent">{t('models.tag.recommended')}</span> : null}
        {isNewRelease(family.newestReleaseDate, Date.now()) ? <span className="models-badge new">{t('models.tag.new')}</span> : null}
      </span>
      <span className="family-card-desc">{desc}</span>
      {family.minSizeBytes > HIGH_MEMORY_BYTES ? <span className="family-card-warning">{t('models.notice.highMemory')}</span> : null}
      <span className="family-card-tags">
        {tags.map((tag) => (
          <span key={tag} className="models-badge">
            {tag}
          </span>
        ))}
      </span>
      <span className="family-card-foot">{footer}</span>
    </button>
  );
}

// The model store: search, a language filter, and the families as cards in masonry columns.
export function BrowseTab(props: BrowseTabProps) {
  const { t, locale } = useI18n();
  const [gridRef, width] = useWidth();
  const shown = orderFamilies(
    props.families.filter((f) => matchesSearch(f, props.search) && passesFilter(f, props.filter)),
    props.filter,
    locale.split('-')[0]!,
  );
  const columns = masonryColumns(width);
  const gap = catalogGap(props.catalog.error);
  const groups = [
    { id: 'asr', title: t('models.group.asr'), desc: t('models.group.asrDesc'), families: shown.filter((f) => f.kind === 'asr-model') },
    { id: 'capability', title: t('models.group.capability'), desc: t('models.group.capabilityDesc'), families: shown.filter((f) => f.kind === 'capability-pack') },
  ].filter((g) => g.families.length > 0);
  return (
    <div className="models-browse">
      <div className="models-browse-bar">
        <label className="models-search">
          <Icon name="search" size={14} />
          <input type="search" value={props.search} placeholder={t('models.search')} aria-label={t('models.search')} onChange={(e) => props.onSearch(e.target.value)} />
        </label>
        <SelectMenu
          aria-label={t('models.languageFilter')}
          value={props.filter}
          onChange={props.onFilter}
          options={[{ id: ALL, label: t('models.filter.all') }, ...props.languages.map((code) => ({ id: code, label: props.languageLabel(code) }))]}
        />
      </div>
      <div ref={gridRef} className="models-browse-groups" data-columns={columns}>
        {gap !== null ? (
          <ModelFromDisk catalog={{ gap, rawError: props.catalog.error ?? '', retrying: props.catalog.retrying, onRetry: props.catalog.onRetry }} />
        ) : groups.length === 0 ? (
          <p className="models-empty">{t('models.noMatch')}</p>
        ) : null}
        {groups.map((g) => (
          <section key={g.id} className="models-group" aria-label={g.title}>
            <h2 className="models-section">{g.title}</h2>
            <p className="models-row-meta">{g.desc}</p>
            <div className="masonry">
              {placeCards(g.families, columns, cardHeight).map((column, i) => (
                <div key={i} className="masonry-column">
                  {column.map((f) => (
                    <FamilyCard key={f.id} family={f} filter={props.filter} languageLabel={props.languageLabel} transfers={props.transfers} onOpen={props.onOpen} />
                  ))}
                </div>
              ))}
            </div>
          </section>
        ))}
      </div>
    </div>
  );
}
