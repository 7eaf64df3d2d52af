import { useState } from "react";
import { Logo } from "../components/Logo";
import { libraryName } from "../stores/library";
import { applyTheme } from "../lib/theme";
import { useStore } from "../lib/store";
import { browserPermissionPort, ensurePermission } from "./notificationPermission";
import { currentChoices, ONBOARDING_STEPS, saveChoices, stepAfter, type OnboardingChoices, type OnboardingStep } from "./onboarding";
import { useServices } from "./services";

// Root mode "onboarding": two questions, then the new library's workspace. It asks
// only about what this build has: there is no settings page and no setup guide yet.
export function Onboarding() {
  const { kv, library, notices } = useServices();
  const lib = useStore(library.store);
  const [step, setStep] = useState<OnboardingStep>("appearance");
  const [c, setC] = useState<OnboardingChoices>(() => currentChoices(kv));
  const change = (patch: Partial<OnboardingChoices>) => {
    const next = { ...c, ...patch };
    setC(next);
    saveChoices(kv, next);
    if (patch.theme) applyTheme(kv);
  };
  const finish = async () => {
    saveChoices(kv, c);
    library.finishOnboarding();
    const { notice } = await ensurePermission(c.desktopNotifications, browserPermissionPort());
    if (notice) notices.push(notice);
  };
  const next = stepAfter(step, 1);
  const back = stepAfter(step, -1);
  const index = ONBOARDING_STEPS.indexOf(step);
  return (
    <div className="auth-screen onboarding" data-mode="onboarding">
      <div className="auth-card onboarding-card" role="dialog" aria-labelledby="onboarding-title">
        <Logo size={36} />
        <p className="muted small">Step {index + 1} of {ONBOARDING_STEPS.length} · {lib.root ? libraryName(lib.root) : ""}</p>
        {step === "appearance" && (
          <section>
            <h1 id="onboarding-title">Welcome to your new library</h1>
            <p className="muted">Pick how Orvanta looks.</p>
            <div className="segmented choice-row" role="radiogroup" aria-label="Colour scheme">
              {(["system", "light", "dark"] as const).map((t) => (
                <button key={t} id={`onboarding-theme-${t}`} role="radio" aria-checked={c.theme === t} className={c.theme === t ? "on" : ""}
                  onClick={() => change({ theme: t })}>{t === "system" ? "Follow the system" : t === "light" ? "Light" : "Dark"}</button>
              ))}
            </div>
          </section>
        )}
        {step === "notifications" && (
          <section>
            <h1 id="onboarding-title">Desktop notifications</h1>
            <p className="muted">Reminders of calendar events can also show as system notifications while Orvanta is in the background.</p>
            <label className="check-line">
              <input id="onboarding-notifications" type="checkbox" checked={c.desktopNotifications} onChange={(e) => change({ desktopNotifications: e.target.checked })} />
              Show desktop notifications
            </label>
          </section>
        )}
        <div className="row onboarding-actions">
          {back ? <button className="btn ghost" onClick={() => setStep(back)}>Back</button> : <button id="onboarding-skip" className="btn ghost" onClick={() => void finish()}>Skip</button>}
          <div className="spacer" />
          {next ? <button id="onboarding-next" className="btn primary" onClick={() => setStep(next)}>Continue</button>
            : <button id="onboarding-finish" className="btn primary" onClick={() => void finish()}>Open the library</button>}
        </div>
      </div>
    </div>
  );
}
