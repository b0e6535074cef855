CREATE TABLE TabelaEntSai (
    NumeroLanc  INTEGER PRIMARY KEY,
    Data        DATE,
    Descricao   VARCHAR(120),
    Valor       NUMERIC(14,2),
    Sinal       VARCHAR(1),
    enviado     VARCHAR(1) DEFAULT 'N'
);
CREATE INDEX TabelaEntSai_enviado ON TabelaEntSai (enviado);
