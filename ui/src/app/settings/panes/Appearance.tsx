import { Choice, NumberRow, PrefToggle, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

const FONTS = [["ibm-plex", "IBM Plex Sans"], ["inter", "Inter"], ["system", "System"], ["geist", "Geist"], ["source-serif", "Source Serif"], ["lora", "Lora"], ["mono", "DM Mono"]] as const;

function Appearance() {
  const [theme, setTheme] = usePref("theme");
  const [font, setFont] = usePref("font");
  const [heading, setHeading] = usePref("headingFont");
  const [side, setSide] = usePref("navSide");
  const [tabBar, setTabBar] = usePref("tabBarLayout");
  const [canvas, setCanvas] = usePref("canvasTheme");
  const [pdfTheme, setPdfTheme] = usePref("pdfPageTheme");
  const [zoom, setZoom] = usePref("pdfZoomSensitivity");
  const [language, setLanguage] = usePref("language");
  return (
    <>
      <Section title="Theme and type">
        <Choice id="settings-theme" label="Colour scheme" value={theme} onChange={setTheme}
          options={[["system", "Follow the system"], ["light", "Light"], ["dark", "Dark"]]} />
        <Choice id="settings-font" label="Interface font" value={font} onChange={setFont} options={FONTS} />
        <Choice id="settings-heading-font" label="Heading font" value={heading} onChange={setHeading} options={[["default", "As the interface"], ...FONTS]} />
        <Choice id="settings-language" label="Language" value={language === "en-US" ? "en-US" : ""} onChange={setLanguage}
          hint="Orvanta's interface is written in English (United States); choosing it keeps that choice for this device."
          options={[["", "Not chosen"], ["en-US", "English (United States)"]]} />
        <Choice id="settings-nav-side" label="Sidebar" value={side} onChange={setSide} options={[["left", "On the left"], ["right", "On the right"]]} />
        <Choice id="settings-tab-bar" label="Tabs" value={tabBar.orientation} onChange={(orientation) => setTabBar({ ...tabBar, orientation })}
          options={[["horizontal", "Along the top"], ["vertical", "In a column at the side"]]} />
        {tabBar.orientation === "horizontal" && (
          <Choice id="settings-tab-overflow" label="Tabs that don't fit" value={tabBar.overflowMode} onChange={(overflowMode) => setTabBar({ ...tabBar, overflowMode })}
            options={[["scroll", "Scroll"], ["wrap", "Wrap onto more rows"]]} />
        )}
      </Section>
      <Section title="Canvases and PDFs">
        <Choice id="settings-canvas-theme" label="Canvas colours" value={canvas} onChange={setCanvas} options={[["app", "As the app"], ["light", "Light"], ["dark", "Dark"]]} />
        <PrefToggle id="settings-canvas-minimap" name="canvasMinimapVisible" label="Canvas overview" hint="A small map of the whole canvas in its corner; click it to move there." />
        <Choice id="settings-pdf-theme" label="PDF pages" value={pdfTheme} onChange={setPdfTheme} options={[["auto", "As the app"], ["light", "Always light"], ["dark", "Always dark"]]} />
        <NumberRow id="settings-pdf-zoom" label="PDF zoom speed" hint="0.25 (slow) to 2.5 (fast)" value={zoom} min={0.25} max={2.5} step={0.25} onChange={setZoom} />
      </Section>
    </>
  );
}

export const pane: SettingsPane = { id: "appearance", title: "Appearance", group: "Application", keywords: "language english theme dark light font colour color sidebar tabs vertical canvas minimap overview pdf zoom", commands: [], Pane: Appearance };
