// The account service's client as the app uses it: requests carry the tokens
// the auth store holds, and sign-ins and refreshes are kept there.

import { createAccountClient } from "../lib/account";
import { authStore } from "./authStore";

export const {
  applyAuthResult,
  createApiKey,
  deleteApiKey,
  fetchModelsForKey,
  getAffiliate,
  getDashboardStats,
  getProfile,
  listApiKeys,
  listAvailableGroups,
  login,
  redeemCode,
  register,
  sendVerifyCode,
} = createAccountClient(() => authStore.getState());
