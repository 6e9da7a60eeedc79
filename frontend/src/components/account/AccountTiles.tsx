// The pieces the account page and the dashboard's account section both show:
// figure tiles, copy buttons, the invitation code and the top-up form.
import type { useRedeem } from "../../hooks/useRedeem";
import { useCopied } from "../../hooks/useCopied";
import { actionButtonClass, SHOP_PAGE_URL } from "../../lib/helpers";
import { openExternal } from "../../lib/host";
import { StatusLine } from "../StatusLine";
import { inputClass, primaryButtonClass, secondaryButtonClass } from "../formStyles";

/** One figure with its label. */
export function Tile({
  label,
  value,
  large = false,
}: {
  label: string;
  value: string;
  large?: boolean;
}) {
  return (
    <div className="min-w-0 rounded-xl bg-gray-50 p-3">
      <div className="text-xs text-[var(--aion-text-secondary)]">{label}</div>
      <div className={`mt-1 truncate font-semibold ${large ? "text-lg" : "text-base"}`}>
        {value}
      </div>
    </div>
  );
}

/** Copies a key or a code; reads "已复制" while `copied`. */
export function CopyButton({
  copied,
  onCopy,
  disabled = false,
  label = "复制",
}: {
  copied: boolean;
  onCopy: () => void;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onCopy}
      className={actionButtonClass("copy", copied)}
    >
      {copied ? "已复制" : label}
    </button>
  );
}

/** The user's invitation code in monospaced type ("-" without one) and its copy button. */
export function InviteCode({ code, className = "" }: { code: string; className?: string }) {
  const [copied, copy] = useCopied<"invite">();
  return (
    <>
      <span className={`truncate font-mono ${className}`}>{code || "-"}</span>
      <CopyButton
        copied={copied === "invite"}
        disabled={!code}
        onCopy={() => void copy("invite", code)}
      />
    </>
  );
}

/**
 * The redeem-code field with "兑换" and "购买", and the result line under them.
 * `wide` lays them out for a full-width card; otherwise they wrap in a narrow one.
 */
export function RedeemForm({
  redeem,
  wide = false,
}: {
  redeem: ReturnType<typeof useRedeem>;
  wide?: boolean;
}) {
  const fit = wide ? "" : "flex-1 sm:flex-none";
  return (
    <>
      <form
        className="flex flex-wrap gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void redeem.submit();
        }}
      >
        <input
          type="text"
          aria-label="兑换码"
          placeholder="输入兑换码"
          value={redeem.code}
          onChange={(e) => redeem.setCode(e.target.value)}
          className={`${inputClass} ${wide ? "max-w-xs flex-1" : "min-w-[8rem] flex-1 basis-full sm:basis-0"}`}
        />
        <button
          type="submit"
          disabled={redeem.busy || !redeem.code.trim()}
          className={`${primaryButtonClass} ${fit}`}
        >
          {redeem.busy ? "兑换中..." : "兑换"}
        </button>
        <button
          type="button"
          onClick={() => void openExternal(SHOP_PAGE_URL).catch(() => {})}
          className={`${secondaryButtonClass} ${fit}`}
        >
          购买
        </button>
      </form>
      <StatusLine status={redeem.result} className="mt-2 break-all" />
    </>
  );
}
