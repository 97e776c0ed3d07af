// The value of X-Requested-With that the manager requires on session requests that change
// state; the manager and the command-line client carry the same text.
export const CLIENT_MARKER = "zelvani";
