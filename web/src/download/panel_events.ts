// What other parts of the page tell the download panel: a repair or a verification began, or an action was
// refused.

type Listener<T> = (value: T) => void;

function channel<T>() {
  const listeners = new Set<Listener<T>>();
  return {
    emit(value: T) {
      listeners.forEach((listener) => listener(value));
    },
    subscribe(listener: Listener<T>): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** A repair was started: the panel shows a new run from nothing. */
export const repairStarted = channel<void>();
/** A verification of the installed files was asked for: the panel runs it as a new run from nothing. */
export const verifyStarted = channel<void>();
/** A refusal or failure outside the panel's own run (repair), shown under the bar like the panel's own. */
export const failureReported = channel<string>();
