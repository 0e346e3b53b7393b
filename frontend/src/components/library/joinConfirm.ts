// The assistant-join confirmation the library asks before it records such a meeting.
export { default as QirJoinConfirmDialog, useJoinConfirm } from './JoinConfirmStandIn.vue';
