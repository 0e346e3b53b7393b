// The assistant-join confirmation the library asks before it records such a meeting.
export { default as QirJoinConfirmDialog } from '@/components/JoinConfirmDialog.vue';
export { useJoinConfirm } from '@/components/useJoinConfirm';
