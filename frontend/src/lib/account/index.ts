// Client of the account service: URL building, the reply envelope, bearer tokens with refresh,
// and one function per endpoint. Requests travel through the host's HTTP plugin; the tokens are
// kept by the caller (a token source).

export * from "./records";
export { apiRequest, parseApiEnvelope, registerPayload } from "./envelope";
export type { RegisterOptions, RequestOptions } from "./envelope";
export { createAccountClient } from "./client";
export type { HeldTokens, TokenSource } from "./client";
