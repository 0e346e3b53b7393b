// The component the library shows for a selected meeting: props `item` and `now`, events
// `close` and `titleUpdated`, exposed `saveNotesNow`.
export { default as MeetingDetailPane } from './DetailFrame.vue';
