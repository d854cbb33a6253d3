import { fireEvent, screen } from '@testing-library/react';
import { translate } from '../../src/shared';

const t = (key: Parameters<typeof translate>[1]) => translate('en', key);

// From a speaker chip, the sheet's "Create a new Voice ID" filled with `name`, consent ticked, sent.
export async function submitNewVoiceId(chip: HTMLElement, name: string): Promise<void> {
  fireEvent.click(chip);
  fireEvent.click(await screen.findByText(t('speakerId.action.new')));
  fireEvent.change(screen.getByLabelText(t('voiceId.namePlaceholder')), { target: { value: name } });
  fireEvent.click(screen.getByRole('checkbox'));
  fireEvent.click(screen.getByRole('button', { name: t('voiceId.next') }));
}
