import { useEffect, useState } from "react";
import { errorText } from "../../bridge/api";
import { Choice, usePref } from "../../app/settings/controls";
import { useServices } from "../../app/services";

interface AudioDevice {
  name: string;
  label: string;
  isDefault: boolean;
}

// The microphone (dictation and voice mode) or the speaker (read-aloud) to use;
// empty is the system default.
export function AudioDeviceRow({ kind }: { kind: "input" | "output" }) {
  const { host } = useServices();
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [value, setValue] = usePref(kind === "input" ? "sttDevice" : "ttsOutputDevice");
  useEffect(() => {
    const list = kind === "input" ? host.commands.sttListInputDevices<AudioDevice[]>({}) : host.commands.ttsListOutputDevices<AudioDevice[]>({});
    void list.then((d) => setDevices(d), (err) => setError(errorText(err)));
  }, [host, kind]);
  const options: (readonly [string, string])[] = [["", "System default"], ...devices.map((d) => [d.name, d.label] as const)];
  if (value && !devices.some((d) => d.name === value)) options.push([value, `${value} (not connected)`]);
  return (
    <>
      <Choice id={`settings-${kind}-device`} label={kind === "input" ? "Microphone" : "Speaker"} value={value} options={options} onChange={setValue} />
      {error && <p className="form-error small" role="alert">Couldn't list the {kind === "input" ? "microphones" : "speakers"}: {error}</p>}
    </>
  );
}
