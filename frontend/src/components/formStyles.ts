// The looks of the form controls that the account pages, the dashboard's
// account section and the sign-in forms share.

export const inputClass = "h-9 w-full min-w-0 border border-gray-200 px-3 text-sm";

export const primaryButtonClass =
  "inline-flex h-9 shrink-0 items-center justify-center bg-emerald-600 px-4 text-sm font-medium text-white disabled:opacity-55";

export const secondaryButtonClass =
  "inline-flex h-9 shrink-0 items-center justify-center border bg-white px-4 text-sm font-medium disabled:opacity-55";
