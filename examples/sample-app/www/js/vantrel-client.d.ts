// Types of vantrel-client.js: the global `vantrel`, the shell's plug-in
// commands, their arguments and the shapes of their answers.

declare namespace vantrel {
  /** Flags in envelopes and edition listings are strings, not booleans. */
  type TrueFalse = "TRUE" | "FALSE";

  /** Any JSON value. */
  type JSONValue = string | number | boolean | null | JSONValue[] | { [key: string]: JSONValue };

  /** A value the preferences store can keep (JSON null cannot be stored). */
  type StorableValue = string | number | boolean | StorableValue[] | { [key: string]: StorableValue };

  /** Every WIPPlugin answer but two bare ones; "success" tells the outcome. */
  interface SuccessEnvelope {
    success: "TRUE";
  }

  /** What a rejected promise's VantrelError carries. "editions" is [] but
   * for queryEditionInformation and refreshEditionInformation, where it holds
   * the installed editions when the web service could not be reached. */
  interface FailureEnvelope {
    success: "FALSE";
    editions: ListedEdition[];
    message?: string;
    [member: string]: unknown;
  }

  /** An edition as the web service publishes it and the shell reports it.
   * Members the shell does not model are passed through. */
  interface Edition {
    edition_id: number;
    edition_orientation: number;
    edition_application_id?: number | string;
    /** Reported by the shell as the file URL of the edition's local cover
     * (".../<id>/Cover_image/cover.jpg"), whether or not the file exists. */
    edition_cover_image?: string;
    edition_title?: string;
    edition_summary?: string;
    edition_internal_version?: number;
    edition_external_version?: number;
    /** Seconds since 1970-01-01 00:00 UTC. */
    edition_internal_time_public?: number;
    edition_external_time_public?: number;
    edition_internal_force_update?: number;
    edition_external_force_update?: number;
    edition_internal_public?: number;
    edition_external_public?: number;
    application_name?: string;
    [member: string]: unknown;
  }

  /** An edition in a listing: whether it is installed on this device. */
  interface ListedEdition extends Edition {
    is_local: TrueFalse;
    is_subscribed: "FALSE";
  }

  type DownloadStatus = "PENDING" | "DOWNLOADING" | "COMPLETE" | "ERROR";

  /** One download started since the shell began ("downloads"). */
  interface DownloadEntry {
    edition_id: number;
    download_status: DownloadStatus;
    /** Bytes received so far. */
    download_progress: number;
    /** Bytes announced by the server; -1 when it announced none. */
    download_size: number;
  }

  /** The web service's sign-in result, passed on whole. */
  interface UserInfo {
    user_authentication_token?: string;
    [member: string]: unknown;
  }

  /** Bits of "queryEditionInformation", tested in the order 2, 1, 4:
   * 2 at once the editions the list of local apps ("local_apps") registers,
   * each marked installed or not; 1 the installed editions and the offered
   * ones; 4 the offered ones only. A kind without any of them is answered
   * with a failure, so the type leaves it out. */
  type EditionQueryKind = 1 | 2 | 3 | 4 | 5 | 6 | 7;

  const EditionQuery: {
    readonly LOCAL_AND_OFFERED: 1;
    readonly LOCAL: 2;
    readonly OFFERED: 4;
  };

  type Schema = "STAGING" | "RELEASE" | "LOCAL";

  interface TrackingList {
    count: number;
    /** The stored records' "tracking_hash" values, oldest first. */
    trackingDataList: string[];
  }

  /** A tracking record: any JSON object; the shell adds "action_time" and
   * "tracking_hash". Text is sent as it is (it should be an object's JSON). */
  type TrackingRecord = { [member: string]: JSONValue } | string;

  /** The web service's answer to an upload, as the event carries it. */
  interface TrackingUploadAnswer {
    success?: number | boolean | string;
    message?: { code?: number | string; text?: string };
    result?: { is_stored?: boolean | number; [member: string]: unknown } | null;
    [member: string]: unknown;
  }

  /** The detail of the "vnDataTrackingSent" event, one per upload. */
  type TrackingSentDetail =
    | { status: "success"; response: TrackingUploadAnswer }
    | { status: "error"; response: string };

  class VantrelError extends Error {
    name: "VantrelError";
    /** The command that failed. */
    readonly action: string;
    /** The failure envelope, or null when the answer was not an envelope
     * (the bridge refused the call, or a storage action failed). */
    readonly envelope: FailureEnvelope | null;
  }

  namespace wip {
    function loginUser(email: string, password: string): Promise<SuccessEnvelope & { user_info: UserInfo }>;
    /** Confirms the token with the service, then sweeps the user's
     * persisted data and every global persisted value. The shell keeps the
     * token in memory until the process ends (getAccessToken still answers
     * it in this run); it is gone from storage at the next launch. A token
     * the service refuses (or none) rejects with an envelope that holds the
     * service's result members, usually without a message. */
    function logoutUser(): Promise<SuccessEnvelope>;
    function verifyLogin(): Promise<SuccessEnvelope & { user_info: UserInfo }>;
    function getAccessToken(): Promise<SuccessEnvelope & { token: string }>;
    function queryEditionInformation(kind: EditionQueryKind): Promise<SuccessEnvelope & { editions: ListedEdition[] }>;
    /** Deletes installed editions that the service no longer offers. */
    function refreshEditionInformation(): Promise<SuccessEnvelope>;
    function getApplicationMode(): Promise<SuccessEnvelope & { mode: string }>;
    /** The package's settings (www/default.js). */
    function getDefaultJS<T extends object = { [member: string]: JSONValue }>(): Promise<SuccessEnvelope & { result: T }>;
    /** Answers once the edition is installed; follow the progress with
     * getDownloadInformation. A download or install that fails rejects
     * with the failure envelope. */
    function downloadEdition(editionId: number | string, mode?: string | null): Promise<SuccessEnvelope>;
    function getDownloadInformation(): Promise<SuccessEnvelope & { downloads: DownloadEntry[] }>;
    function deleteEdition(editionId: number | string): Promise<SuccessEnvelope>;
    /** Without `global` the key is used as it is; true keeps the value for
     * every user, false for the signed-in user and the current app only.
     * Rejects with the failure envelope when the value cannot be stored. */
    function persistData(key: string, value: StorableValue, global?: boolean): Promise<void>;
    function retrievePersistedData<T extends StorableValue = StorableValue>(
      key: string,
      global?: boolean
    ): Promise<SuccessEnvelope & { value_content: T }>;
    /** `scope` is "global" or the current app's id; no keys deletes every
     * value of the scope. Rejects with the failure envelope when the values
     * cannot be deleted (or an edition's page may not call it). */
    function deletePersistentData(scope: string, keys?: string[]): Promise<void>;
    /** Stores the record and, unless `sendNow` is false, uploads the oldest
     * one. Resolves on the first answer; the upload's outcome comes later as
     * a "vnDataTrackingSent" event (see onTrackingSent). */
    function storeTrackingData(record: TrackingRecord, sendNow?: boolean): Promise<SuccessEnvelope & { trackingHash: string }>;
    /** Uploads the stored records oldest first, or only the one with
     * `trackingHash`. Resolves on the first answer, the list as it stands;
     * each upload's outcome comes later as a "vnDataTrackingSent" event (see
     * onTrackingSent). */
    function sendStoredTrackingData(trackingHash?: string): Promise<SuccessEnvelope & TrackingList>;
    function getStoredTrackingData(): Promise<SuccessEnvelope & TrackingList>;
    /** Uploads the record without storing it. */
    function sendTrackingData(record: TrackingRecord): Promise<SuccessEnvelope & { trackingHash: string }>;
    /** The badge number as decimal text. */
    function getIconBadgeNumber(): Promise<SuccessEnvelope & { number: string }>;
    function cacheEditionImages(): Promise<SuccessEnvelope>;
    /** Chooses the server from the stored schema preference and answers it:
     * after setApplicationSchema, it puts the server back to the stored choice. */
    function getApplicationSchema(): Promise<SuccessEnvelope & { schema: Schema; ws_url: string }>;
    function setApplicationSchema(schema: string, serverURL: string): Promise<SuccessEnvelope>;
    function setHorizontalScrollEnabled(enabled?: boolean): Promise<SuccessEnvelope>;
    function setNavigatorEnabled(enabled?: boolean): Promise<SuccessEnvelope>;
    function returnToDefaultEdition(): Promise<
      SuccessEnvelope & { editionID: JSONValue; startPageID: JSONValue; legacy: boolean }
    >;
  }

  /** The key-value storage plug-in, on the same preferences as the shell.
   * Failures (an absent key: "Item not found") reject with envelope null. */
  namespace storage {
    function setItem<T extends StorableValue>(key: string, value: T): Promise<T>;
    function putString(key: string, text: string): Promise<string>;
    /** The value, parsed as JSON when its text parses (so a stored string
     * that looks like a number comes back as one: use getString for text). */
    function getItem<T extends JSONValue = JSONValue>(key: string): Promise<T>;
    function getString(key: string): Promise<string>;
    function remove(key: string): Promise<void>;
    /** Every key, sorted. */
    function keys(): Promise<string[]>;
  }

  /** Calls any other plug-in of the shell; resolves with its raw message. */
  function call(service: string, action: string, args?: JSONValue[]): Promise<string | null>;

  /** Resolves once the shell's bridge is ready (at once if it already is). */
  function ready(): Promise<void>;

  /** Calls `listener` for every upload outcome; answers a function that
   * stops listening. */
  function onTrackingSent(listener: (detail: TrackingSentDetail) => void): () => void;

  /** The bridge object's global name and the ready event, as the package's
   * Info.plist names them (defaults "cordova" and "deviceready"). */
  function configure(options: { bridgeObject?: string; readyEvent?: string }): void;
}

interface DocumentEventMap {
  vnDataTrackingSent: CustomEvent<vantrel.TrackingSentDetail>;
}
