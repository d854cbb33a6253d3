// Set once the window starts to unload: from then on nothing is typed into other applications.
let latched = false;

export const isTornDown = () => latched;

export function latchTeardown(): void {
  latched = true;
}

// Tests start each case with a live window.
export function resetTeardownForTests(): void {
  latched = false;
}
