import { useState } from "react";
import { errorText } from "../../../bridge/api";
import { nativeBuilt } from "../../../bridge/pendingCommands";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { Row, Section } from "../controls";
import type { SettingsPane } from "../registry";

function Account() {
  const { account, api } = useServices();
  const a = useStore(account.store);
  const expires = a.session ? new Date(a.session.expiresAt) : null;
  const [openError, setOpenError] = useState<string | null>(null);
  const site = a.siteUrl.replace(/\/+$/, "");
  // The account's own pages on the website, in the system browser; without a
  // browser bridge the address is shown to copy.
  const sitePage = (id: string, path: string, label: string) =>
    nativeBuilt("shell_open_external") && site ? (
      <button className="btn small" id={id} onClick={() => {
        setOpenError(null);
        void api.openExternal(`${site}${path}`).catch((err) => setOpenError(`The browser did not open: ${errorText(err)}`));
      }}>{label}</button>
    ) : (
      <code className="small ellipsis">{site}{path}</code>
    );
  return (
    <>
      <Section title="Orvanta account">
        <Row label={a.session?.user.email ?? "Not signed in"} hint={expires ? `Signed in until ${expires.toLocaleString()}` : undefined}>
          <button className="btn small danger" id="settings-sign-out" onClick={() => void account.signOut()}>Sign out</button>
        </Row>
        <Row label="Account server" hint="Change it on the sign-in screen.">
          <code className="small ellipsis">{a.siteUrl}</code>
        </Row>
        <Row label="Account on the website" hint="Your plan, devices and cloud workspaces.">
          {sitePage("settings-open-dashboard", "/dashboard", "Open dashboard")}
        </Row>
        <Row label="Organizations" hint="Create organizations and invite the people you share with.">
          {sitePage("settings-open-organizations", "/dashboard#organizations", "Manage organizations")}
        </Row>
        {openError && <p className="form-error" role="alert">{openError}</p>}
      </Section>
    </>
  );
}

export const pane: SettingsPane = { id: "account", title: "Account", group: "Application", keywords: "sign out email session server dashboard organizations website", commands: [], Pane: Account };
