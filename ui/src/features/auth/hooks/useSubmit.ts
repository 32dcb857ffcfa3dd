import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";

/** Busy flag, error text and one-at-a-time submission for a sign-in form. */
export function useSubmit(run: () => Promise<string | null | void>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const onSubmit = useCallback(
    async (event: FormEvent) => {
      event.preventDefault();
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setError(null);
      try {
        const message = await run();
        if (mounted.current && message) setError(message);
      } finally {
        running.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [run],
  );

  /** A field's change handler: stores the new value and clears the error shown. */
  const edit = useCallback(
    (set: (value: string) => void) => (event: { target: { value: string } }) => {
      set(event.target.value);
      setError(null);
    },
    [],
  );
  return { busy, error, setError, edit, onSubmit };
}
