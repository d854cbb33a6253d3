// A table's own entry for a key that came from outside: a name such as "constructor" or "__proto__"
// must not find the object's built-in members.
export const ownValue = <T>(table: Readonly<Record<string, T>>, key: string | null | undefined): T | undefined =>
  key != null && Object.hasOwn(table, key) ? table[key] : undefined;
