import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ModelSettingsChip } from '../../src/app/ModelSettingsChip';
import { LocaleProvider } from '../../src/shared';

function chip(punctuation: { enabled: boolean; available: boolean }) {
  const onChange = vi.fn();
  render(
    <LocaleProvider>
      <ModelSettingsChip
        defaultModelName="Model"
        defaultModel={null}
        languageLabels={{}}
        language="auto"
        onLanguageChange={() => undefined}
        hotWords={null}
        onOpenHotwords={() => undefined}
        punctuation={{ ...punctuation, onChange }}
      />
    </LocaleProvider>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Model settings' }));
  return { onChange, toggle: screen.getByRole('switch', { name: 'Automatic punctuation' }) };
}

describe('punctuation switch', () => {
  it('turning it on closes the menu for the download question that may follow', () => {
    const { onChange, toggle } = chip({ enabled: false, available: true });
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(true);
    expect(screen.queryByRole('switch', { name: 'Automatic punctuation' })).toBeNull();
  });

  it('without a punctuation pack in the catalogue it cannot be turned on and says why', () => {
    const { onChange, toggle } = chip({ enabled: false, available: false });
    expect(toggle).toHaveProperty('disabled', true);
    fireEvent.click(toggle);
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByText('No punctuation pack for this language yet')).toBeTruthy();
  });
});
