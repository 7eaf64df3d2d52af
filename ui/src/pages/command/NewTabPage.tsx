import { PaletteBody } from "../../app/CommandPalette";
import type { PageProps } from "../registry";

// "New tab": the palette's search over spaces, widgets, web pages, conversations
// and documents, filling the tab; the tab gives way to what it opens.
export default function NewTabPage({ tabId, active }: PageProps) {
  return <PaletteBody inTab={{ tabId, active }} />;
}
