// Compiled, never run: each use below must type-check, and each line
// marked @ts-expect-error must be refused, so the declarations describe
// what the shell accepts and answers.

async function signInAndRead(): Promise<void> {
  await vantrel.ready();
  const login = await vantrel.wip.loginUser("reader@example.com", "secret");
  const token: string | undefined = login.user_info.user_authentication_token;
  const success: "TRUE" = login.success;

  const listing = await vantrel.wip.queryEditionInformation(vantrel.EditionQuery.LOCAL_AND_OFFERED);
  const first = listing.editions[0];
  const installed: boolean = first.is_local === "TRUE";
  const id: number = first.edition_id;
  // @ts-expect-error the flags are strings, never booleans
  const wrong: boolean = first.is_local;
  // @ts-expect-error a kind without the bits 1, 2 or 4 is never answered
  vantrel.wip.queryEditionInformation(0);

  await vantrel.wip.downloadEdition(id, null);
  const { downloads } = await vantrel.wip.getDownloadInformation();
  for (const entry of downloads) {
    const fraction: number = entry.download_size > 0 ? entry.download_progress / entry.download_size : 0;
    // @ts-expect-error the status is one of four words
    const impossible: typeof entry.download_status = "DONE";
    void fraction;
    void impossible;
  }

  await vantrel.wip.persistData("note", { text: "hi" }, false);
  const note = await vantrel.wip.retrievePersistedData<{ text: string }>("note", false);
  const text: string = note.value_content.text;
  // @ts-expect-error JSON null cannot be stored
  vantrel.wip.persistData("note", null);
  await vantrel.wip.deletePersistentData("global", []);

  const stored = await vantrel.wip.storeTrackingData({ page: "page_000.html" }, false);
  const hash: string = stored.trackingHash;
  const list = await vantrel.wip.getStoredTrackingData();
  const count: number = list.count + list.trackingDataList.length;
  // @ts-expect-error sending without storing has no flag
  vantrel.wip.sendTrackingData({ page: 1 }, false);

  const stop = vantrel.onTrackingSent((detail) => {
    if (detail.status === "success") {
      const kept = detail.response.result ? detail.response.result.is_stored : undefined;
      void kept;
    } else {
      const description: string = detail.response;
      void description;
    }
  });
  stop();
  document.addEventListener("vnDataTrackingSent", (event) => {
    const status: "success" | "error" = event.detail.status;
    void status;
  });

  const schema = await vantrel.wip.getApplicationSchema();
  const server: string = schema.ws_url;
  const badge: string = (await vantrel.wip.getIconBadgeNumber()).number;
  const back = await vantrel.wip.returnToDefaultEdition();
  const legacy: boolean = back.legacy;

  await vantrel.storage.setItem("count", 3);
  const keys: string[] = await vantrel.storage.keys();
  const value = await vantrel.storage.getItem<number>("count");
  await vantrel.storage.remove("count");

  try {
    await vantrel.wip.getAccessToken();
  } catch (error) {
    if (error instanceof vantrel.VantrelError && error.envelope) {
      const message: string | undefined = error.envelope.message;
      const local: vantrel.ListedEdition[] = error.envelope.editions;
      void message;
      void local;
    }
  }
  void [token, success, installed, wrong, text, hash, count, server, badge, legacy, keys, value];
}

void signInAndRead;
