// The member's session as the tray panel handles it: the sign-in check, the sign-in form's three
// actions and sign-out, one at a time. Failures go to the view's error line.
import { format } from "@quillmarsh/i18n/format";
import type { PageData } from "../../lib/state/data.svelte";
import { i18n } from "../../lib/state/i18n.svelte";
import { currentPlatform } from "../../lib/rules/platform";
import { errorText, invoke } from "../../lib/bridge/shell";
import { deviceLabel, type StoreProblem, storeProblemOf } from "./rules";

export class Account {
  readonly #data: PageData;

  /** Unknown until the sign-in check answered. */
  signedIn = $state<boolean | undefined>(undefined);
  email = $state("");
  password = $state("");
  /** The notice after a reset request. */
  info = $state<string | undefined>(undefined);
  /** A form action or the sign-out runs. */
  busy = $state(false);
  /** Why the last check could not read the stored sign-in; the view explains it instead of a form. */
  storeProblem = $state<StoreProblem | undefined>(undefined);

  constructor(data: PageData) {
    this.#data = data;
  }

  /**
   * Asks whether a session is stored and, when one is, loads the snapshot. `unlock`: the member
   * chose to try again, so a keyring prompt they dismissed may show once more.
   */
  async check({ unlock = false }: { unlock?: boolean } = {}): Promise<void> {
    let answer: unknown;
    let problem: StoreProblem | undefined;
    const asked = await this.#data.attempt(async () => {
      try {
        answer = await invoke("is_signed_in", unlock ? { unlock: true } : {});
      } catch (e) {
        problem = storeProblemOf(errorText(e));
        if (problem === undefined) throw e;
      }
    });
    this.storeProblem = problem;
    if (!asked || problem !== undefined) return;
    this.signedIn = answer === true;
    if (this.signedIn) await this.#data.load();
  }

  /** One form action; the form keeps its fields when it fails. */
  async #signInWith(run: () => Promise<unknown>): Promise<void> {
    this.busy = true;
    this.#data.err = undefined;
    try {
      if (await this.#data.attempt(run)) {
        await this.check();
        this.email = "";
        this.password = "";
      }
    } finally {
      this.busy = false;
    }
  }

  signIn(): Promise<void> {
    const args = { email: this.email.trim(), password: this.password, device_label: deviceLabel(currentPlatform()) };
    return this.#signInWith(() => invoke("sign_in_with_password", { args }));
  }

  signInWithGoogle(): Promise<void> {
    return this.#signInWith(() => invoke("sign_in_with_provider", { provider: "google" }));
  }

  async forgotPassword(): Promise<void> {
    const t = i18n.dict.desktop;
    const address = this.email.trim();
    if (address.length < 4) {
      this.#data.err = t.forgotEmailFirst;
      return;
    }
    this.#data.err = undefined;
    this.info = undefined;
    this.busy = true;
    try {
      if (await this.#data.attempt(() => invoke("request_password_reset", { email: address })))
        this.info = format(t.resetSent, { email: address });
    } finally {
      this.busy = false;
    }
  }

  async signOut(): Promise<void> {
    this.busy = true;
    try {
      if (await this.#data.attempt(() => invoke("sign_out"))) {
        this.signedIn = false;
        this.#data.boot = undefined;
      }
    } finally {
      this.busy = false;
    }
  }
}
