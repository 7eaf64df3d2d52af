import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { Row, Section } from "../controls";
import type { SettingsPane } from "../registry";

function Account() {
  const { account } = useServices();
  const a = useStore(account.store);
  const expires = a.session ? new Date(a.session.expiresAt) : null;
  return (
    <>
      <Section title="Orvanta account">
        <Row label={a.session?.user.email ?? "Not signed in"} hint={expires ? `Signed in until ${expires.toLocaleString()}` : undefined}>
          <button className="btn small danger" id="settings-sign-out" onClick={() => void account.signOut()}>Sign out</button>
        </Row>
        <Row label="Account server" hint="Change it on the sign-in screen.">
          <code className="small ellipsis">{a.siteUrl}</code>
        </Row>
      </Section>
    </>
  );
}

export const pane: SettingsPane = { id: "account", title: "Account", group: "Application", keywords: "sign out email session server", commands: [], Pane: Account };
