import { openFolderDialog } from "../lib/host";

export interface FolderPickerProps {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  /** Accessible name of the field, where no visible label names it. */
  label?: string;
  disabled?: boolean;
  className?: string;
  inputClassName?: string;
  id?: string;
}

/** A folder path field with a "浏览" button that opens the native folder dialog. */
export function FolderPicker({
  value,
  onChange,
  placeholder,
  label,
  disabled = false,
  className = "",
  inputClassName = "",
  id,
}: FolderPickerProps) {
  async function browse() {
    try {
      const chosen = await openFolderDialog();
      if (typeof chosen === "string" && chosen) onChange(chosen);
    } catch {
      // A cancelled or failed dialog changes nothing.
    }
  }

  return (
    <div className={`flex min-w-0 items-center gap-2 ${className}`}>
      <input
        id={id}
        type="text"
        aria-label={label}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
        className={`h-9 min-w-0 flex-1 border border-gray-200 px-3 text-sm ${inputClassName}`}
      />
      <button
        type="button"
        title="选择目录"
        disabled={disabled}
        onClick={() => void browse()}
        className="h-9 shrink-0 border bg-white px-3 text-sm font-medium disabled:opacity-55"
      >
        浏览
      </button>
    </div>
  );
}
