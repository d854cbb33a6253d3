import { useCallback, useRef, useState } from 'react';
import type { VoiceIdPerson } from '../../shared';
import { replyOrder } from '../../shared/replyOrder';

// The Voice ID people a transcript's chips offer. Lists are read at several moments (on showing,
// on opening a sheet, after an enrolment) and may answer out of order: `ask` is called when a
// list is asked for, and its setter drops a reply older than one already shown.
export function usePersonList() {
  const [persons, setPersons] = useState<VoiceIdPerson[]>([]);
  const order = useRef(replyOrder());
  const ask = useCallback(() => {
    const fresh = order.current();
    return (list: VoiceIdPerson[]) => {
      if (fresh()) setPersons(list);
    };
  }, []);
  return { persons, ask };
}

export type AskPersons = ReturnType<typeof usePersonList>['ask'];
