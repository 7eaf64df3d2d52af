// A tag as it is shown. The stored tag stays as Zotero or the user wrote it
// (a sync compares it byte for byte); control characters, which show as empty
// boxes, are shown as one space between the words they separate.
export function tagText(tag: string): string {
  // eslint-disable-next-line no-control-regex
  return tag.replace(/[\u0000-\u001f\u007f-\u009f]+/g, " ").replace(/ {2,}/g, " ").trim() || tag;
}
