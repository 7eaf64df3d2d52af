// Desktop notifications need the system's permission; it is asked for while
// the setting is on and the user has not answered yet.
export type Permission = "default" | "granted" | "denied" | "unsupported";

export interface PermissionPort {
  current(): Permission;
  request(): Promise<Permission>;
}

export interface PermissionNotice {
  level: "warning";
  source: string;
  title: string;
  body: string;
  key: string;
}

export const BLOCKED_NOTICE: PermissionNotice = {
  level: "warning",
  source: "Notifications",
  title: "Desktop notifications are blocked",
  body: "Orvanta can't show system notifications. Allow them for Orvanta in the system settings.",
  key: "notifications-permission",
};

export const UNSUPPORTED_NOTICE: PermissionNotice = {
  level: "warning",
  source: "Notifications",
  title: "Desktop notifications aren't available",
  body: "This system gives the app no notification service; notices stay in the notice centre.",
  key: "notifications-permission",
};

// The permission in force after asking when that is needed, and the notice to
// show when notifications are on but cannot be shown.
export async function ensurePermission(enabled: boolean, port: PermissionPort): Promise<{ permission: Permission; notice: PermissionNotice | null }> {
  let permission = port.current();
  if (!enabled) return { permission, notice: null };
  if (permission === "default") {
    try {
      permission = await port.request();
    } catch {
      permission = "denied";
    }
  }
  const notice = permission === "denied" ? BLOCKED_NOTICE : permission === "unsupported" ? UNSUPPORTED_NOTICE : null;
  return { permission, notice };
}

export function browserPermissionPort(): PermissionPort {
  const N = typeof Notification === "undefined" ? undefined : Notification;
  return {
    current: () => (N ? (N.permission as Permission) : "unsupported"),
    request: async () => (N ? ((await N.requestPermission()) as Permission) : "unsupported"),
  };
}
