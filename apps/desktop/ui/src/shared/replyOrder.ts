// Calls asked one after another may be answered out of order. Each call takes a ticket when it is
// asked; its reply is fresh unless the reply of a later call was already taken.
export function replyOrder(): () => () => boolean {
  let asked = 0;
  let taken = 0;
  return () => {
    const ticket = ++asked;
    return () => {
      if (ticket < taken) return false;
      taken = ticket;
      return true;
    };
  };
}

// Only the call asked last counts: once a newer one is asked, an older one's outcome is moot
// (a default model picked and then replaced by another pick).
export function latestCall(): () => () => boolean {
  let asked = 0;
  return () => {
    const ticket = ++asked;
    return () => ticket === asked;
  };
}
