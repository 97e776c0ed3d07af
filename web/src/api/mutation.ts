// What a page adds to one of the modules' mutations: its own reactions, run after the
// module has marked the reads that the change makes stale.
export interface Reactions<T, V> {
  onSuccess?: (data: T, vars: V) => void;
  onError?: (error: Error, vars: V) => void;
  onSettled?: (data: T | undefined, error: Error | null, vars: V) => void;
}
