import { forwardRef, useId, type InputHTMLAttributes, type ReactNode } from "react";

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  label: ReactNode;
  help?: ReactNode;
  // Shown in place of the help line.
  error?: ReactNode;
}

// A labelled text field with a help line, or an error line in its place, both linked to the
// field for assistive technology.
export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { label, help, error, id, className = "", ...rest },
  ref,
) {
  const auto = useId();
  const fieldId = id ?? auto;
  const noteId = `${fieldId}-note`;
  const note = error || help;
  return (
    <div className={`flex flex-col gap-1 ${className}`}>
      <label htmlFor={fieldId} className="text-sm font-medium text-slate-700">
        {label}
      </label>
      <input
        ref={ref}
        id={fieldId}
        aria-invalid={error ? true : undefined}
        aria-describedby={note ? noteId : undefined}
        className={
          `rounded-md border px-2.5 py-1.5 text-sm shadow-sm focus:outline-none focus:ring-2 ` +
          `focus:ring-blue-500 disabled:bg-slate-100 ` +
          (error ? "border-red-500" : "border-slate-300")
        }
        {...rest}
      />
      {note && (
        <p id={noteId} className={`text-xs ${error ? "text-red-600" : "text-slate-600"}`}>
          {note}
        </p>
      )}
    </div>
  );
});
