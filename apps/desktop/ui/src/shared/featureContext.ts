import { createContext, useContext } from 'react';

// A feature's context: its provider gives the value, and a page reads it with `use`, which
// refuses a page mounted outside the provider (a missing provider is a wiring fault, not null).
export function featureContext<T>(name: string) {
  const context = createContext<T | null>(null);
  context.displayName = name;
  const use = (): T => {
    const value = useContext(context);
    if (value === null) throw new Error(`${name} is read outside its provider.`);
    return value;
  };
  return { Provider: context.Provider, use };
}
